// Start-up of the real program in a temporary home, without a credential store
// and without a window system: steps up to the start line run, then building
// the controller fails ("Startup failed: ...", status 1) because no window can
// be opened.
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;
using namespace tessivo::test;

namespace {

// Runs the built program with the given arguments and returns its exit status and captured output.
// The environment table is taken by value, so the entries added here never change the one kept by
// the test case.
ProcessResult start_tessivo(const std::vector<std::string>& args, const TempHome& home,
                            std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{built_program("src/app/tessivo")};
    argv.insert(argv.end(), args.begin(), args.end());
    // These assignments replace whatever a case supplied, so no case can point the program at the
    // real home, session bus or display.
    env["HOME"] = home.path().string();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent";
    env["DISPLAY"] = "";
    env["WAYLAND_DISPLAY"] = "";
    // Asking for xcb while DISPLAY is empty makes opening a window fail in the same way on a
    // desktop and on a headless machine. A platform such as offscreen could let start-up go on,
    // and the expected status 1 would be lost.
    env["QT_QPA_PLATFORM"] = "xcb";
    // emplace leaves an existing key alone, so a case that sets SENTRY_DSN keeps its own value,
    // unlike the entries above.
    env.emplace("SENTRY_DSN", "");
    return run_process(argv, env);
}

// Parent folders come first because an ofstream does not create them. The temporary stream closes
// at the end of its statement, so the file is complete before the program starts.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

bool has_line(const std::string& err, const std::string& level_name_message) {
    // The inner replace puts a backslash before each special character, so "[INFO]" is not read as
    // a character class and "ctrl+shift" becomes "ctrl\+shift". The time only has to look like
    // HH:MM:SS, and the outer groups demand a whole line, so extra text after the message fails.
    const std::regex line("(^|\n)[0-2][0-9]:[0-5][0-9]:[0-5][0-9] " +
                          std::regex_replace(level_name_message, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          "(\n|$)");
    return std::regex_search(err, line);
}

} // namespace

TEST(Startup, FirstStartWritesDefaultsAndLogsTheStartLine) {
    TempHome home;
    auto r = start_tessivo({}, home);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_NE(r.err.find("[ERROR] tessivo: Startup failed: cannot open a window"), std::string::npos) << r.err;
    const fs::path cfg = home.path() / ".config/Tessivo/config.json";
    // The file has to be there although start-up failed afterwards, so the defaults are written
    // before the window is tried.
    EXPECT_TRUE(fs::exists(cfg));
    EXPECT_TRUE(has_line(r.err, "[INFO] tessivo.config: Config not found — wrote defaults to " + cfg.string()))
        << r.err;
    EXPECT_TRUE(has_line(r.err, "[INFO] tessivo: Starting Tessivo — model=base device=auto hotkey=ctrl+shift+space "
                                "mode=toggle"))
        << r.err;
    EXPECT_EQ(r.err.find("[DEBUG]"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

TEST(Startup, ConfigurationAndEnvironmentCases) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* config; // nullptr: none
        std::map<std::string, std::string> env;
        std::vector<std::string> expected_lines; // "[LEVEL] logger: message"
    };
    const std::vector<Case> cases = {
        {"saved settings",
         {},
         R"({"model_size": "small", "device": "cpu", "hotkey": "alt+d", "mode": "push_to_talk"})",
         {},
         {"[INFO] tessivo: Starting Tessivo — model=small device=cpu hotkey=alt+d mode=push_to_talk"}},
        {"verbose, short form",
         {"-v"},
         "{}",
         {},
         {"[INFO] tessivo: Starting Tessivo — model=base device=auto hotkey=ctrl+shift+space mode=toggle"}},
        {"broken file",
         {},
         "{\"mode\": ",
         {},
         {"[INFO] tessivo: Starting Tessivo — model=base device=auto hotkey=ctrl+shift+space mode=toggle"}},
        {"crash reports on, odd settings",
         {"--verbose"},
         R"({"sentry_enabled": true})",
         {{"SENTRY_DSN", "https://key@sentry.invalid/1"}, {"SENTRY_TRACES_SAMPLE_RATE", "lots"}},
         {"[INFO] tessivo: Starting Tessivo — model=base device=auto hotkey=ctrl+shift+space mode=toggle"}},
        {"crash reports on, malformed address",
         {},
         R"({"sentry_enabled": true})",
         {{"SENTRY_DSN", "not an address"}},
         {"[INFO] tessivo: Starting Tessivo — model=base device=auto hotkey=ctrl+shift+space mode=toggle"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        TempHome home;
        if (tc.config) {
            write(home.path() / ".config/Tessivo/config.json", tc.config);
        }
        auto r = start_tessivo(tc.args, home, tc.env);
        EXPECT_EQ(r.exit_status, 1) << r.err;
        EXPECT_NE(r.err.find("[ERROR] tessivo: Startup failed: "), std::string::npos) << r.err;
        for (const auto& l : tc.expected_lines) {
            EXPECT_TRUE(has_line(r.err, l)) << l << "\n" << r.err;
        }
        // The cases pass no arguments except the two verbose flags, so having arguments means
        // verbose. A case with another kind of argument would need its own field.
        const bool verbose = !tc.args.empty();
        EXPECT_EQ(r.err.find("[DEBUG]") != std::string::npos, verbose) << r.err;
        // This is tied to the case name, so renaming "broken file" means changing it here too.
        EXPECT_EQ(r.err.find("Failed to load config (") != std::string::npos, std::string(tc.name) == "broken file")
            << r.err;
    }
}
