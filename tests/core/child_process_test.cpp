/*
 * Runs real commands through run_child and checks what comes back: output, exit status or signal,
 * and the flags for time-out and truncation. A child that starts yields a ChildResult even when it
 * is killed, while a program that cannot be started raises an Error. The tests do not depend on
 * each other; they rely on the usual Unix tools and on /proc to see whether a process is alive.
 */
#include "core/child_process.h"

#include "core/errors.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace tessivo {
namespace {

using namespace std::chrono_literals;

// Whether a process still runs (a zombie waiting for its parent does not).
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    // The state letter follows the command name in parentheses: in "42 (sleep) Z 1" the search
    // stops at 9 and the letter is at 11.
    const auto state = line.find(") ");
    return state != std::string::npos && line.at(state + 2) != 'Z';
}

TEST(ChildProcess, TimeOutKillsTheChildAndWhatItStarted) {
    // The shell prints the pid of a grandchild, then both sleep.
    const auto started = std::chrono::steady_clock::now();
    const ChildResult result =
        run_child({.argv = {"sh", "-c", "sleep 300 & echo $!; exec sleep 300"}, .timeout = 500ms});
    // Far above 500 ms to allow for a slow machine, far below the 300 s that the sleeps would
    // take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(result.exit_status, std::nullopt);
    EXPECT_EQ(result.signal, SIGKILL);

    const pid_t grandchild = std::stoi(result.out);
    // The grandchild is no direct child of this process and may vanish a little later, so it is
    // given about 200 * 10 ms = 2 s.
    for (int i = 0; i < 200 && running(grandchild); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(running(grandchild)) << "the grandchild " << grandchild << " outlived the time-out";
}

TEST(ChildProcess, OutputIsKeptUpToTheLimitWhileTheChildRunsToItsEnd) {
    // 3,000,000 bytes exceed what a pipe holds, so the child could not finish if reading stopped
    // at the limit. "done" lies past the limit for stderr and is dropped.
    const ChildResult result =
        run_child({.argv = {"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; echo done >&2"},
                   .output_limit = 1000});
    EXPECT_TRUE(result.succeeded());
    EXPECT_TRUE(result.truncated);
    EXPECT_EQ(result.out, std::string(1000, '\0'));
    EXPECT_EQ(result.err, std::string(1000, '\0'));
}

TEST(ChildProcess, ArgumentsEnvironmentAndInputArriveUnchanged) {
    const std::vector<std::string> args = {"two words", "\"double\"",  "'single'",  "$HOME", "*",
                                           "",          "back\\slash", "new\nline", "ünï"};
    // printf repeats its format for each further argument, so a stray split or expansion shows in
    // the brackets; an empty argument gives [].
    std::vector<std::string> argv = {"printf", "[%s]"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string expected;
    for (const std::string& arg : args)
        expected += "[" + arg + "]";
    ChildResult result = run_child({.argv = argv});
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.out, expected);

    result = run_child({.argv = {"/usr/bin/env"}, .environment = std::vector<std::string>{"ONLY=this one"}});
    EXPECT_EQ(result.out, "ONLY=this one\n");

    // More than a pipe holds, so it is written while the child reads.
    std::string input(5 << 20, 'x');
    // The length is given because the literal contains a null byte, at which it would otherwise
    // end.
    input += std::string("\n\0end", 5);
    result = run_child({.argv = {"cat"}, .input = input, .output_limit = input.size()});
    EXPECT_TRUE(result.succeeded());
    EXPECT_FALSE(result.truncated);
    EXPECT_EQ(result.out, input);

    // A child that reads nothing of a large input: no SIGPIPE for the caller.
    result = run_child({.argv = {"true"}, .input = input});
    EXPECT_TRUE(result.succeeded());
}

TEST(ChildProcess, ExitStatusAndSignalAreReported) {
    struct Case {
        const char* script;
        // Empty when a signal ended the child; signal is 0 when it exited by itself.
        std::optional<int> exit_status;
        int signal;
    };
    const Case cases[] = {
        {"exit 0", 0, 0},
        {"exit 3", 3, 0},
        {"echo gone >&2; kill -TERM $$", std::nullopt, SIGTERM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const ChildResult result = run_child({.argv = {"sh", "-c", c.script}});
        EXPECT_EQ(result.exit_status, c.exit_status);
        EXPECT_EQ(result.signal, c.signal);
        EXPECT_FALSE(result.timed_out);
    }
}

TEST(ChildProcess, AMissingProgramIsAClearError) {
    struct Case {
        std::string program;
        std::string message;
    };
    const Case cases[] = {
        {"tessivo-no-such-program", "cannot start tessivo-no-such-program: No such file or directory"},
        {"/nonexistent/program", "cannot start /nonexistent/program: No such file or directory"},
        {"/etc/passwd", "cannot start /etc/passwd: Permission denied"},
        {"", "no program to run"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        try {
            run_child({.argv = {c.program}});
            ADD_FAILURE() << "started";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

} // namespace
} // namespace tessivo
