#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tessivo {

// One run of a child program: what it is given and how long it may take.
// Every member has an initializer, so callers name only those they set.
struct ChildOptions {
    // The program and its arguments, passed as they are (no shell). A program
    // without a slash is looked up in PATH.
    std::vector<std::string> argv{};
    // The child's whole environment ("NAME=value" entries); absent: this
    // process's own.
    std::optional<std::vector<std::string>> environment{};
    // Bytes written to the child's standard input, which then ends. Empty: it
    // reads from /dev/null.
    std::string input{};
    // From the start until the child has exited and closed its output. When it
    // passes, the child's process group is killed.
    std::chrono::milliseconds timeout{10000};
    // Bytes kept of each of standard output and standard error; the rest is
    // read and dropped, so a talkative child never blocks.
    std::size_t output_limit = std::size_t{1} << 20;
};

// How a child run ended.
struct ChildResult {
    // The exit status when the child exited; absent when it was ended by a
    // signal or its end could not be learned (it was reaped elsewhere).
    std::optional<int> exit_status;
    // The signal that ended the child, 0 when it exited.
    int signal = 0;
    // The time limit passed and the child's process group was killed.
    bool timed_out = false;
    std::string out;
    std::string err;
    // Some output was dropped over the limit.
    bool truncated = false;

    bool succeeded() const { return exit_status == 0 && !timed_out; }
};

// Runs a child in a process group of its own and waits for it, at most
// `options.timeout`. Throws Error naming the program when it cannot be started
// (missing, not executable). Any thread may call it; it blocks that thread.
ChildResult run_child(const ChildOptions& options);

} // namespace tessivo
