/*
 * Turns the arguments into a CliOutcome with CLI11. Flags are bound to local variables, parsed in
 * one go, then examined in a fixed order: help, version, and last the control commands. An empty
 * exit_status tells the caller to carry on with the options; a set one means the output is already
 * printed.
 */
#include "app/cli.h"

#include "core/version.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace tessivo::app {

namespace {

// Shared by the help text and usage errors. It is written by hand, so a flag added in
// parse_command_line must be added here and in print_help too.
constexpr const char* USAGE = "usage: tessivo [-h] [-v] [--version] [--toggle | --start | --stop | --status]";

void print_help(std::ostream& out) {
    out << USAGE << "\n\n"
        << "Tessivo: local voice input for the desktop.\n\n"
        << "options:\n"
        << "  -h, --help     show this help message and exit\n"
        << "  -v, --verbose  Enable DEBUG logging\n"
        << "  --version      show program's version number and exit\n\n"
        << "control of the running Tessivo (for key bindings and scripts):\n"
        << "  --toggle       start or stop a dictation, like the hotkey in toggle mode\n"
        << "  --start        start a dictation (push-to-talk press)\n"
        << "  --stop         stop the dictation (push-to-talk release)\n"
        << "  --status       print the current state (idle, recording, transcribing, ...)\n\n"
        << "Without Tessivo running these exit with status 1. Starting tessivo while it\n"
        << "runs brings its card to the front.\n";
}

} // namespace

CliOutcome parse_command_line(int argc, const char* const* argv) {
    CliOutcome outcome;
    CLI::App cli("Tessivo", "tessivo");
    cli.set_help_flag(); // help is answered below with the program's own text
    bool help = false;
    bool version = false;
    cli.add_flag("-h,--help", help);
    cli.add_flag("-v,--verbose", outcome.options.verbose, "Enable DEBUG logging");
    cli.add_flag("--version", version);
    bool toggle = false, start = false, stop = false, status = false;
    auto* t = cli.add_flag("--toggle", toggle);
    auto* a = cli.add_flag("--start", start);
    auto* o = cli.add_flag("--stop", stop);
    auto* s = cli.add_flag("--status", status);
    // CLI11 records an exclusion on both options, so these three calls cover all six pairs;
    // `--start --stop` throws and ends with status 2.
    t->excludes(a, o, s);
    a->excludes(o, s);
    o->excludes(s);
    cli.allow_extras(false);
    cli.positionals_at_end(false);
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::cerr << USAGE << "\n"
                  << "tessivo: error: " << e.what() << "\n";
        outcome.exit_status = 2;
        return outcome;
    }
    // Reached only when the whole line parsed, so `--help --bogus` has already ended with 2. Help
    // wins over version, and both over a command: `--help --toggle` prints the help and leaves
    // command empty.
    if (help) {
        print_help(std::cout);
        outcome.exit_status = 0;
    } else if (version) {
        std::cout << "tessivo " << APP_VERSION << "\n";
        outcome.exit_status = 0;
    } else if (toggle) {
        outcome.options.command = "toggle";
    } else if (start) {
        outcome.options.command = "start";
    } else if (stop) {
        outcome.options.command = "stop";
    } else if (status) {
        outcome.options.command = "status";
    }
    return outcome;
}

} // namespace tessivo::app
