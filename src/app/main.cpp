#include "app/cli.h"
#include "app/version.h"
#include "core/config.h"
#include "core/diagnostics.h"
#include "core/logging.h"

int main(int argc, char** argv) {
    using namespace tessivo;

    // 1. Command line: --version, help and usage errors end here, before anything is touched.
    auto cli = app::parse_command_line(argc, argv);
    if (cli.exit_status) {
        return *cli.exit_status;
    }

    // 2. Logging for the whole process.
    logging::setup(cli.options.verbose);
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
