#include "core/errors.h"
#include "core/file_io.h"
#include "core/user_paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace tessivo;

TEST(FileIo, AtomicWriteReplacesWholeFileAndLeavesNoTemporary) {
    test::TempDir dir;
    auto p = dir.path() / "store.json";
    write_file_atomically(p, "first");
    write_file_atomically(p, "second, longer");
    EXPECT_EQ(read_file(p), "second, longer");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileIo, ProcessKilledMidWriteLeavesPreviousFile) {
    test::TempDir dir;
    auto p = dir.path() / "store.json";
    write_file_atomically(p, "old content");
    pid_t pid = fork();
    if (pid == 0) {
        const std::string huge(256 << 20, 'x');
        for (;;) {
            write_file_atomically(p, huge);
        }
    }
    // Kill the writer while it is somewhere inside a save.
    usleep(300 * 1000);
    ::kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto now = read_file(p);
    EXPECT_TRUE(now == "old content" || now.size() == (256u << 20)) << now.size();
}

TEST(FileIo, WriteIntoMissingFolderFailsWithThePath) {
    test::TempDir dir;
    auto p = dir.path() / "missing" / "x.json";
    try {
        write_file_atomically(p, "x");
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos);
    }
}

TEST(FileIo, BackupKeepsTheUnreadableFile) {
    test::TempDir dir;
    auto p = dir.path() / "config.json";
    EXPECT_TRUE(keep_backup(p).empty());
    write_file_atomically(p, "{broken");
    auto b = keep_backup(p);
    EXPECT_EQ(b, dir.path() / "config.json.bak");
    EXPECT_EQ(read_file(b), "{broken");
}

TEST(UserPaths, FollowXdgAndIgnoreRelativeValues) {
    test::TempHome home;
    EXPECT_EQ(user_config_dir(), home.path() / ".config" / "Tessivo");
    EXPECT_EQ(user_data_dir(), home.path() / ".local/share" / "Tessivo");
    EXPECT_EQ(user_cache_dir(), home.path() / ".cache" / "Tessivo");
    test::ScopedEnv rel("XDG_CONFIG_HOME", "relative/dir");
    EXPECT_EQ(user_config_dir(), home.path() / ".config" / "Tessivo");
    EXPECT_FALSE(fs::exists(user_config_dir()));
    ensure_dir(user_config_dir());
    EXPECT_TRUE(fs::is_directory(user_config_dir()));
}
