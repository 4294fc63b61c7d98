#include "app/cli.h"
#include "app/version.h"
#include "core/config.h"
#include "core/diagnostics.h"
#include "core/logging.h"

#include <exception>
#include <iostream>

namespace {

// Steps 2 to 6 of the start-up. Their expected failures are handled where
// they happen (the stores fall back to defaults); anything else ends the
// process with status 1 and the failure on standard error.
int start(const tessivo::app::CliOptions& options) {
    using namespace tessivo;

    // 2. Logging for the whole process.
    logging::setup(options.verbose);
    auto log = logging::get("tessivo");

    // 3. The administrator offer exists on Windows only; nothing to do here.

    // 4. Configuration; 5. crash reporting when the user opted in.
    Config cfg = load();
    diagnostics::init_sentry_if_enabled(cfg.sentry_enabled, APP_VERSION);

    // 6. The start line.
    log->info("Starting Tessivo — model={} device={} hotkey={} mode={}", cfg.model_size, cfg.device, cfg.hotkey,
              cfg.mode);

    // The application controller is not part of this build yet: start-up ends here.
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    using namespace tessivo;

    // 1. Command line: --version, help and usage errors end here, before anything is touched.
    auto cli = app::parse_command_line(argc, argv);
    if (cli.exit_status) {
        return *cli.exit_status;
    }

    try {
        return start(cli.options);
    } catch (const std::exception& e) {
        std::cerr << logging::format_failure(e) << std::endl;
        return 1;
    }
}
