#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tessivo::app {

struct CliOptions {
    bool verbose = false;
    // "toggle", "start", "stop" or "status": sent to the running instance; empty: start the program.
    std::string command;
};

// Parses the command line. Returns the options, or the exit status when the
// process must end here: "--version" and the help switch print to standard
// output (0); a usage error prints the usage line and the error to standard
// error (2).
struct CliOutcome {
    CliOptions options;
    std::optional<int> exit_status;
};
CliOutcome parse_command_line(int argc, const char* const* argv);

} // namespace tessivo::app
