#pragma once

#include "core/config.h"
#include "core/net/terminal_client.h"
#include "core/net/updater.h"
#include "core/pipeline/pipeline.h"
#include "core/pipeline/state.h"
#include "platform/contracts/hotkey_listener.h"
#include "platform/contracts/text_injector.h"
#include "platform/contracts/window_manager.h"
#include "platform/delivery_queue.h"
#include "ui/floating_widget.h"
#include "ui/tray_icon.h"
#include "ui/wizard/first_run_wizard.h"

#include <QPointer>

#include <atomic>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tessivo {
class SharedDictionary;
class SharedStats;
class Dictionary;
} // namespace tessivo

namespace tessivo::app {

// The pieces App builds besides its records; each default is what the
// program uses, tests replace single ones.
struct AppServices {
    std::function<std::unique_ptr<platform::WindowManager>()> make_window_manager;
    std::function<std::unique_ptr<platform::TextInjector>()> make_text_injector;
    std::function<std::unique_ptr<platform::HotkeyListener>(HotkeyMode mode)> make_hotkey_listener;
    std::function<std::optional<updater::UpdateInfo>()> check_for_update;
    std::function<std::optional<terminal_client::TerminalLaunchResult>()> latest_terminal_result;
    std::function<void(const std::string& text, const Config& config)> send_transcript;
    pipeline::PipelineOptions pipeline_options;
    ui::FirstRunServices first_run;
    std::filesystem::path history_file; // empty: history.json in the data directory
    std::optional<bool> tray_available; // empty: whether the desktop has a system tray
};

// The top-level object: owns the live configuration, corrections and
// statistics, builds the platform objects, the pipeline and the floating
// widget, registers the hotkey, and reacts to everything the user does
// outside a dictation. Lives on the GUI thread for the whole process; the
// records it shares with worker threads are shared pointers, so a thread
// abandoned at exit never finds them gone.
class App {
public:
    static constexpr int FIRST_RUN_DELAY_MS = 200;
    // The idle card's note while the setup window holds dictation back.
    static constexpr const char* SETUP_NOTE = "Finish the setup window to start dictating";
    static constexpr int POST_START_DELAY_MS = 100;
    static constexpr int QUEUE_DELAY_MS = 100;
    static constexpr int TERMINAL_ACK_DELAY_MS = 350;

    explicit App(Config config, AppServices services = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Runs the GUI event loop until the widget is gone, then saves the
    // configuration (with the position read at quit) and the statistics.
    int run();

    // Schedules the start-up work of `run` without entering the event loop
    // (run calls it; tests drive the loop themselves).
    void start();
    // The saves `run` makes after the loop.
    void finish();

    // Callbacks (GUI thread).
    void on_state_change(State state, const std::string& sub_text);
    void on_transcript(const std::string& text, double seconds);
    void on_quit();
    void on_theme_change(ThemeMode mode);
    void on_update_banner_dismissed(const std::string& version);
    void on_config_save(const Config& new_config, const Dictionary& new_corrections);
    void on_add_correction(const std::string& wrong, const std::string& right);
    void on_first_run_complete(const std::variant<ui::FirstRunResult, std::string>& result);
    // The wizard shows its finish step: switch to its choice so a first dictation can run there.
    void on_first_run_ready(const ui::FirstRunResult& result);
    void open_first_run_wizard();
    void show_terminal_ack();
    // "" when the platform can register `hotkey` in `mode`, otherwise why not.
    std::string check_hotkey(const std::string& hotkey, HotkeyMode mode);

    // Title case: a letter after a non-letter (or at the start) upper case, every other letter lower case.
    static std::string title_case(const std::string& text);
    // The acknowledgement text for a hand-off result; empty when none is shown.
    static std::string terminal_ack_text(const std::optional<terminal_client::TerminalLaunchResult>& result);
    // The transcript as logged: at most 80 characters, then "…".
    static std::string transcript_log_text(const std::string& text);

    const std::shared_ptr<SharedConfig>& config() const { return _config; }
    const std::shared_ptr<SharedDictionary>& corrections() const { return _corrections; }
    const std::shared_ptr<SharedStats>& stats() const { return _stats; }
    pipeline::Pipeline& pipeline() { return *_pipeline; }
    ui::FloatingWidget* widget() const { return _widget; }
    ui::TrayIcon* tray() const { return _tray.get(); }
    platform::HotkeyListener* hotkey_listener() const { return _listener.get(); }
    ui::FirstRunWizard* wizard() const { return _wizard; }
    const std::optional<std::pair<int, int>>& quit_position() const { return _quit_position; }
    // Hotkey and status-dot presses are ignored (the first-run wizard has not reached its finish step).
    bool dictation_blocked() const { return *_dictation_blocked; }
    // The card's idle text until the first successful dictation.
    std::string first_use_hint() const;

private:
    void _register_and_start(platform::HotkeyListener& listener);
    void _restore_hotkey(const Config& old);
    void _start_background_threads();
    void _start_preload();
    void _show_idle();

    AppServices _services;
    std::shared_ptr<SharedConfig> _config;
    std::shared_ptr<SharedDictionary> _corrections;
    std::shared_ptr<SharedStats> _stats;
    std::unique_ptr<platform::WindowManager> _window_manager;
    // Every delivery goes through this queue: in order, and never on the GUI thread.
    std::shared_ptr<platform::DeliveryQueue> _injector;
    std::unique_ptr<platform::HotkeyListener> _listener;
    std::shared_ptr<pipeline::Pipeline> _pipeline;
    QPointer<ui::FloatingWidget> _widget;
    std::unique_ptr<ui::TrayIcon> _tray;
    QPointer<ui::FirstRunWizard> _wizard;
    std::optional<std::pair<int, int>> _quit_position;
    bool _first_run = false;
    std::shared_ptr<std::atomic<bool>> _dictation_blocked = std::make_shared<std::atomic<bool>>(false);
    std::optional<std::string> _applied_model; // the model the wizard's finish step switched to
    bool _first_dictation_done = false;
    bool _model_missing_shown = false;
    bool _setup_note_shown = false; // the idle card asks to finish the setup window
    std::shared_ptr<std::atomic<bool>> _alive = std::make_shared<std::atomic<bool>>(true);
};

} // namespace tessivo::app
