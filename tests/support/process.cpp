/*
 * Runs programs for the tests and hands back their exit status and output. run_process merges the
 * caller's variables into a copy of this process's environment, lets run_child do the work under a
 * time and an output limit, and turns its result or its Error into a ProcessResult. built_program
 * joins a relative path to the build directory, and exec_in_child replaces the calling process.
 */
#include "support/process.h"

#include "core/child_process.h"
#include "core/errors.h"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#ifndef _WIN32
#include <unistd.h>
#endif

extern char** environ;

namespace tessivo::test {

namespace {

// Longer than any test may take: a hung program ends with a message instead
// of the test's time-out.
constexpr std::chrono::minutes RUN_LIMIT{10};
constexpr std::size_t OUTPUT_LIMIT = std::size_t{64} << 20;

} // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& input) {
    std::vector<std::string> environment;
    // An inherited variable that `env` also names is left out, so the child gets one value for it:
    // with PATH in `env`, the entry "PATH=/bin" is cut at '=' to "PATH" and skipped.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (!env.contains(text.substr(0, text.find('='))))
            environment.push_back(text);
    }
    for (const auto& [name, value] : env) {
        std::string entry = name;
        entry += '=';
        entry += value;
        environment.push_back(std::move(entry));
    }

    ChildResult run;
    try {
        run = run_child({.argv = argv,
                         .environment = environment,
                         .input = input,
                         .timeout = RUN_LIMIT,
                         .output_limit = OUTPUT_LIMIT});
    } catch (const Error& e) {
        // As a shell reports a program it cannot start.
        return {.exit_status = 127, .out = "", .err = std::string(e.what()) + "\n"};
    }
    ProcessResult result{
        .exit_status = run.exit_status.value_or(-1), .out = std::move(run.out), .err = std::move(run.err)};
    // Appended after the program's own standard error, which stays readable before the note.
    if (run.timed_out)
        result.err += "\n" + argv.front() + " was still running after " + std::to_string(RUN_LIMIT.count()) +
                      " minutes and was stopped\n";
    return result;
}

std::string built_program(const std::string& relative) {
    const char* dir = std::getenv("TESSIVO_BINARY_DIR");
    if (dir == nullptr) {
        throw std::runtime_error("TESSIVO_BINARY_DIR is not set (run the test through ctest)");
    }
    return std::string(dir) + "/" + relative;
}

#ifndef _WIN32
void exec_in_child(const std::vector<std::string>& argv) {
    // These pointers borrow the strings of `argv`, which must outlive the call.
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the list by this null. It returns only on failure, and _exit then
    // skips the exit handlers and stdio buffers copied from the parent.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}
#endif

} // namespace tessivo::test
