/*
 * Checks that autostart writes a desktop entry when switched on and removes it when switched off,
 * and how the entry quotes the executable path. The first test works on files in a temporary home,
 * and its steps build on each other. The second looks at the generated text alone.
 */
#include "core/autostart.h"
#include "core/file_io.h"
#include "core/user_paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tessivo::autostart {
namespace {

TEST(Autostart, TheLoginEntryIsWrittenPrivatelyAndRemovedWhenSwitchedOff) {
    test::TempHome home;
    ASSERT_TRUE(supported());
    EXPECT_FALSE(enabled());
    EXPECT_EQ(entry_path().filename(), "tessivo.desktop");
    EXPECT_EQ(entry_path().parent_path().filename(), "autostart");
    EXPECT_EQ(entry_path().parent_path().parent_path(), user_config_dir().parent_path());

    set_enabled(true, "/usr/bin/tessivo");
    EXPECT_TRUE(enabled());
    const std::string text = read_file(entry_path());
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=/usr/bin/tessivo\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(entry_path().c_str(), &st), 0);
    // 0777 masks out the file type, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600);

    set_enabled(true, "/usr/bin/tessivo"); // again: still one entry
    EXPECT_TRUE(enabled());
    set_enabled(false, {});
    EXPECT_FALSE(enabled());
    set_enabled(false, {});                                     // nothing to remove is no error
    EXPECT_THROW(set_enabled(true, "tessivo"), std::exception); // not an absolute path
    EXPECT_FALSE(enabled());
}

TEST(Autostart, AnExecutablePathWithSpacesAndSpecialCharactersIsQuoted) {
    // Two layers of escaping add up: quoting puts a backslash before $ and ", and the desktop
    // file's string rules double it, so $ becomes \\$ in the file. A % is doubled because a single
    // one starts a field code.
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/tessivo/bin/tessivo", "Exec=/opt/tessivo/bin/tessivo\n"},
        {"/home/ann/My Apps/tessivo", "Exec=\"/home/ann/My Apps/tessivo\"\n"},
        {"/home/ann/$HOME/te\"st", "Exec=\"/home/ann/\\\\$HOME/te\\\\\"st\"\n"},
        {"/home/ann/100%/tessivo", "Exec=\"/home/ann/100%%/tessivo\"\n"},
    };
    for (const auto& c : cases) {
        const std::string text = entry_text(c.path);
        EXPECT_NE(text.find(c.exec), std::string::npos) << c.path << "\n" << text;
    }
}

} // namespace
} // namespace tessivo::autostart
