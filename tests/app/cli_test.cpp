/*
 * Runs the built program as a separate process and checks its exit status, its output and that its
 * home directory stays empty. Each run gets a fresh TempHome, so a file found there comes from
 * that run.
 */
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace tessivo::test;

namespace {

ProcessResult run_tessivo(const std::vector<std::string>& args, const TempHome& home) {
    std::vector<std::string> argv{built_program("src/app/tessivo")};
    argv.insert(argv.end(), args.begin(), args.end());
    // The bus address names a path that should not exist, which keeps the child off the desktop's
    // session bus.
    return run_process(argv, {{"HOME", home.path().string()}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
}

bool dir_is_empty(const fs::path& p) {
    // A default-constructed iterator is the end, so equality means no entries; a missing directory
    // throws.
    return fs::directory_iterator(p) == fs::directory_iterator();
}

} // namespace

TEST(Cli, VersionPrintsAndTouchesNothing) {
    TempHome home;
    auto r = run_tessivo({"--version"}, home);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "tessivo 0.3.2\n");
    EXPECT_TRUE(dir_is_empty(home.path()));
}

TEST(Cli, HelpPrintsUsageAndExitsZero) {
    TempHome home;
    auto r = run_tessivo({"--help"}, home);
    EXPECT_EQ(r.exit_status, 0);
    // rfind from position 0 can match just at the start, making this a prefix check.
    EXPECT_EQ(r.out.rfind("usage: tessivo", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Enable DEBUG logging"), std::string::npos);
    EXPECT_TRUE(dir_is_empty(home.path()));
}

TEST(Cli, UsageErrorsExitTwoBeforeAnythingHappens) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"--bogus"}, {"positional"}, {"-x"}}) {
        TempHome home;
        auto r = run_tessivo(args, home);
        EXPECT_EQ(r.exit_status, 2) << args[0];
        EXPECT_EQ(r.err.rfind("usage: tessivo", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("tessivo: error: "), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_TRUE(dir_is_empty(home.path()));
    }
}
