#pragma once

#include <map>
#include <string>
#include <vector>

namespace tessivo::test {

struct ProcessResult {
    int exit_status = -1; // -1 when killed by a signal
    std::string out;
    std::string err;
};

// Runs a program (no shell) with extra environment variables and waits for it
// (ten minutes at most). A program that cannot be started exits with 127 and
// the reason on standard error, as a shell reports it.
ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                          const std::string& input = "");

// Absolute path of a built executable next to the test binaries
// (TESSIVO_BINARY_DIR/<relative>).
std::string built_program(const std::string& relative);

#ifndef _WIN32
// In a child just forked: becomes the program `argv` names (searched on PATH),
// or ends with status 127 when it cannot be started.
[[noreturn]] void exec_in_child(const std::vector<std::string>& argv);
#endif

} // namespace tessivo::test
