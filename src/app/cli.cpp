#include "app/cli.h"

#include "core/version.h"

#include <CLI/CLI.hpp>

#include <iostream>

namespace tessivo::app {

namespace {

constexpr const char* USAGE = "usage: tessivo [-h] [-v] [--version]";

void print_help(std::ostream& out) {
    out << USAGE << "\n\n"
        << "Tessivo: local voice input for the desktop.\n\n"
        << "options:\n"
        << "  -h, --help     show this help message and exit\n"
        << "  -v, --verbose  Enable DEBUG logging\n"
        << "  --version      show program's version number and exit\n";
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
    cli.allow_extras(false);
    cli.positionals_at_end(false);
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        std::cerr << USAGE << "\n" << "tessivo: error: " << e.what() << "\n";
        outcome.exit_status = 2;
        return outcome;
    }
    if (help) {
        print_help(std::cout);
        outcome.exit_status = 0;
    } else if (version) {
        std::cout << "tessivo " << APP_VERSION << "\n";
        outcome.exit_status = 0;
    }
    return outcome;
}

} // namespace tessivo::app
