#include "app/app.h"
#include "app/cli.h"
#if defined(__linux__)
#include "app/remote_commands.h"
#include "core/remote_control.h"
#endif
#if defined(_WIN32)
#include "app/elevation.h"
#endif
#include "core/config.h"
#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/logging.h"
#include "core/recognition/library_paths.h"
#include "core/version.h"
#include "platform/factory.h"
#include "ui/app_icon.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__)
#include <X11/Xlib.h>
#endif

namespace {

int interrupt_pipe[2] = {-1, -1};

// Only async-signal-safe work here: the GUI thread reads the pipe.
void on_interrupt(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(interrupt_pipe[1], &byte, 1);
}

// Ctrl+C in the terminal: handled on the GUI thread through a self-pipe.
void watch_console_interrupt(QObject* parent) {
    if (::pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(interrupt_pipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [] {
        char byte = 0;
        while (::read(interrupt_pipe[0], &byte, 1) > 0) {
        }
        tessivo::logging::get("tessivo")->info("Interrupted — exiting");
        tessivo::platform::before_exit();
        tessivo::logging::get("tessivo")->flush();
        std::fflush(nullptr);
        std::_Exit(0);
    });
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
}

// Qt ends the process without a way back when it cannot reach the window
// system; find that out first so it is a start-up failure like any other.
void require_window_system() {
#if defined(__linux__)
    // In a Wayland session the card is an XWayland window where XWayland runs:
    // only there does it stay above other windows without taking the focus.
    const char* display_env = std::getenv("DISPLAY");
    if (!std::getenv("QT_QPA_PLATFORM") && display_env && *display_env)
        setenv("QT_QPA_PLATFORM", "xcb", 1); // NOLINT(concurrency-mt-unsafe): at start-up, before any thread
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const std::string name = platform ? std::string(platform).substr(0, std::string(platform).find(':')) : "";
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (name == "xcb" || (name.empty() && !(wayland && *wayland))) {
        Display* display = XOpenDisplay(nullptr);
        if (!display) {
            const char* env = std::getenv("DISPLAY");
            throw tessivo::Error(std::string("cannot open a window: no X display could be opened (DISPLAY=") +
                                 (env ? env : "") + ")");
        }
        XCloseDisplay(display);
    }
#endif
}

// The process ends here without running static destructors: background
// threads abandoned at exit may still be using what they would destroy.
[[noreturn]] void leave(int status) {
    tessivo::platform::before_exit();
    tessivo::logging::get("tessivo")->flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

// "--toggle", "--start", "--stop", "--status": one command to the running
// instance; status 1 with a message when there is none or it refuses.
int send_remote_command(const std::string& command) {
#if defined(__linux__)
    try {
        const std::string reply = tessivo::remote_control::send_command(command);
        if (reply == "ok" || reply.rfind("ok ", 0) == 0) {
            if (command == "status") {
                std::cout << (reply.size() > 3 ? reply.substr(3) : std::string()) << "\n";
            }
            return 0;
        }
        std::cerr << "tessivo: the running Tessivo refused --" << command << ": " << reply << "\n";
    } catch (const tessivo::remote_control::NotRunning& e) {
        std::cerr << "tessivo: " << e.what() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "tessivo: " << e.what() << "\n";
    }
#else
    std::cerr << "tessivo: --" << command << " is not available on this system\n";
#endif
    return 1;
}

// The start-up after the command line: logging, the one-instance check, the
// elevation offer, configuration and crash reporting, then the controller and
// its event loop. Their expected failures are handled where they happen (the
// stores fall back to defaults); anything else ends the process with status 1
// and the failure on standard error.
int start(const tessivo::app::CliOptions& options, int& argc, char** argv) {
    using namespace tessivo;

    // Logging for the whole process.
    logging::setup(options.verbose);
    auto log = logging::get("tessivo");

#if defined(__linux__)
    // One instance per user: a second start shows the running one's card and
    // ends, so two never fight over the hotkey and the stores.
    std::unique_ptr<remote_control::Server> control;
    try {
        control = remote_control::Server::claim();
        if (!control) {
            try {
                remote_control::send_command("show");
            } catch (const std::exception& e) {
                log->debug("The running instance did not answer: {}", e.what());
            }
            log->info("Tessivo is already running — showing its card");
            leave(0);
        }
    } catch (const Error& e) {
        log->warn("Remote control unavailable: {}", e.what());
    }
#endif

    // Windows only: the offer to restart with administrator rights. On Yes
    // the elevated instance takes over; nothing has been loaded or written.
#if defined(_WIN32)
    if (app::offer_elevation(options.verbose) == app::ElevationOutcome::handed_over) {
        std::_Exit(0);
    }
#endif

    // The configuration, and crash reporting when the user opted in.
    Config cfg = load_config();
    diagnostics::init_sentry_if_enabled(cfg.sentry_enabled, APP_VERSION);

    // The start line.
    log->info("Starting Tessivo — model={} device={} hotkey={} mode={}", cfg.model_size, cfg.device.text(), cfg.hotkey,
              cfg.mode.text());

    // The NVIDIA runtime folders, once, before any model is loaded.
    recognition::add_cuda_library_dirs();

    // The controller and the GUI event loop.
    int status = 0;
    try {
        require_window_system();
        // Never destroyed (see leave).
        auto* qapp = new QApplication(argc, argv);
        QApplication::setApplicationName("Tessivo");
        QApplication::setQuitOnLastWindowClosed(false);
        ui::install_app_icon();
        watch_console_interrupt(qapp);
        auto* controller = new app::App(std::move(cfg));
#if defined(__linux__)
        if (control) {
            try {
                control->serve(app::remote_command_handler(*controller));
            } catch (const Error& e) {
                log->warn("Remote control unavailable: {}", e.what());
            }
        }
#endif
        status = controller->run();
    } catch (const std::exception& e) {
        logging::log_exception(*log, spdlog::level::err, e, std::string("Startup failed: ") + e.what());
        diagnostics::capture_exception(e, {{"phase", "startup"}, {"version", APP_VERSION}});
        diagnostics::flush();
        leave(1);
    }
    diagnostics::flush();
    leave(status);
}

} // namespace

int main(int argc, char** argv) {
    using namespace tessivo;

    // The command line: --version, help and usage errors end here, before anything is touched.
    auto cli = app::parse_command_line(argc, argv);
    if (cli.exit_status) {
        return *cli.exit_status;
    }
    if (!cli.options.command.empty()) {
        return send_remote_command(cli.options.command);
    }

    try {
        return start(cli.options, argc, argv);
    } catch (const std::exception& e) {
        std::cerr << logging::format_failure(e) << std::endl;
        return 1;
    }
}
