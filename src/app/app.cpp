/*
 * Wires the dictation program together and runs it from start to exit. The constructor builds the
 * shared configuration, the platform objects, the pipeline, the card and the tray; run then starts
 * the timers, threads and hotkey, enters the Qt event loop and saves on the way out. Hotkey
 * presses go to the pipeline, whose states and transcripts come back through callbacks to the
 * card, tray and wizard. Work from other threads is posted to the GUI thread and checks a shared
 * alive flag before it touches the controller. A second shared flag holds dictation back until
 * first-run setup is ready.
 */
#include "app/app.h"

#include "core/dictionary.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/quote.h"
#include "core/recognition/model_folder.h"
#include "core/recognition/speech_recognizer.h"
#include "core/recognition/transcriber.h"
#include "core/stats.h"
#include "core/version.h"
#include "platform/factory.h"
#include "ui/amplitude_source.h"
#include "ui/components/theme.h"
#include "ui/floating_widget.h"
#include "ui/gui_dispatch.h"
#include "ui/hotkey_text.h"
#include "ui/transcript_panel.h"
#include "ui/window_placement.h"

#include <QApplication>
#include <QScreen>
#include <QString>
#include <QTimer>

#include <atomic>
#include <exception>

namespace tessivo::app {

namespace {

// Looked up by name on each call, so no logger has to be kept as a member or captured by the
// lambdas.
auto log() {
    return logging::get("tessivo.app");
}

// The pipeline's scheduler for this controller: work scheduled after the
// controller is gone is dropped.
class ControllerScheduler : public pipeline::GuiScheduler {
public:
    // The flag is shared with App, so it can still be read after the controller has been
    // destroyed.
    explicit ControllerScheduler(std::shared_ptr<std::atomic<bool>> alive) : _alive(std::move(alive)) {}
    void schedule(std::chrono::milliseconds delay, std::function<void()> fn) override {
        // The flag is tested when the delay runs out, not when the work is scheduled. The lambda
        // holds its own reference to it and does not capture this scheduler.
        _inner.schedule(delay, [alive = _alive, fn = std::move(fn)] {
            if (*alive) {
                fn();
            }
        });
    }

private:
    std::shared_ptr<std::atomic<bool>> _alive;
    ui::QtGuiScheduler _inner;
};

} // namespace

// Upper-cases the first letter of each run of letters and lower-cases the rest. Anything that is
// not a letter ends a run, so "RUNNING now" gives "Running Now" and "in_progress" gives
// "In_Progress".
std::string App::title_case(const std::string& text) {
    QString s = QString::fromStdString(text);
    bool after_letter = false;
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s.at(i);
        if (c.isLetter()) {
            s[i] = after_letter ? c.toLower() : c.toUpper();
            after_letter = true;
        } else {
            after_letter = false;
        }
    }
    return s.toStdString();
}

// Builds the short acknowledgement for a delegated task; no result, or another mode, gives an
// empty string, which show_terminal_ack takes as nothing to show. Status "running" with run id
// "42" gives "Running 42", the id alone gives "Queued 42", the status alone gives "Running", and
// neither gives "Delegated".
std::string App::terminal_ack_text(const std::optional<terminal_client::TerminalLaunchResult>& result) {
    if (!result || result->mode != TerminalMode::delegate_task) {
        return "";
    }
    std::string message;
    if (!result->run_id.empty()) {
        message = (result->status.empty() ? std::string("Queued") : title_case(result->status)) + " " + result->run_id;
    } else if (!result->status.empty()) {
        message = title_case(result->status);
    } else {
        message = "Delegated";
    }
    if (result->brain_context_used) {
        message += " · Brain";
    }
    return message;
}

// The limit counts UTF-16 units rather than bytes: 80 accented letters that take 160 bytes in
// UTF-8 are still returned whole. Longer text is cut to 80 units and gets an ellipsis.
std::string App::transcript_log_text(const std::string& text) {
    const QString s = QString::fromStdString(text);
    if (s.size() <= 80) {
        return text;
    }
    return s.left(80).toStdString() + "…";
}

// The order matters: the theme is set before any widget, the pipeline needs the configuration,
// injector, corrections and statistics, and the card needs the pipeline. The idle state is shown
// last, when both card and tray exist to receive it.
App::App(Config config, AppServices services) : _services(std::move(services)) {
    ui::init_gui_dispatch();
    _first_run = config.is_first_run;
    // Until the wizard's finish step, nothing is recorded, loaded or downloaded.
    *_dictation_blocked = _first_run;
    // The theme before any window exists, then the live configuration.
    ui::theme::set_mode(config.theme_mode.value());
    ui::theme::set_accent(config.accent_color);
    // The configuration is moved from here, so the first-run flag and theme values had to be read
    // above. From now on it is read through snapshots and changed through update.
    _config = std::make_shared<SharedConfig>(std::move(config));
    // The corrections and the statistics.
    _corrections = std::make_shared<SharedDictionary>(dictionary::load());
    _stats = std::make_shared<SharedStats>(stats::load());
    // A count from earlier sessions is enough, so a returning user does not see the first-use hint
    // again.
    _first_dictation_done = _stats->snapshot().total_transcriptions > 0;
    // The platform objects.
    const Config cfg = _config->snapshot();
    // Each platform object comes from the factory in the services when one is given, otherwise
    // from the platform layer.
    _window_manager = _services.make_window_manager ? _services.make_window_manager() : platform::make_window_manager();
    _injector = std::make_shared<platform::DeliveryQueue>(
        _services.make_text_injector ? _services.make_text_injector() : platform::make_text_injector());
    _listener = _services.make_hotkey_listener ? _services.make_hotkey_listener(cfg.mode.value())
                                               : platform::make_hotkey_listener(cfg.mode.value());
    // The pipeline.
    _pipeline =
        std::make_shared<pipeline::Pipeline>(_config, _injector, _corrections, _stats, _services.pipeline_options);
    // These two callbacks hold a bare pointer to the controller. The pipeline is shared and may
    // outlive it, which is why the destructor clears them.
    _pipeline->on_state_change = [this](State state, const std::string& sub) { on_state_change(state, sub); };
    _pipeline->on_transcript = [this](const std::string& text, double secs) { on_transcript(text, secs); };
    // The floating widget.
    ui::FloatingWidgetOptions w;
    w.position = cfg.widget_position;
    w.opacity = cfg.widget_opacity;
    w.on_quit = [this] { on_quit(); };
    // A transcript clicked in the panel is delivered on the delivery thread; the
    // GUI thread only learns of a failure.
    w.on_inject = [this, injector = _injector, alive = _alive](const std::string& text) {
        // The result callback reads nothing of the controller itself. It posts to the GUI thread,
        // where the flag is tested before the failure is shown.
        injector->inject_later(text, [this, alive](const platform::InjectionResult& result) {
            if (result.complete) {
                return;
            }
            ui::post_to_gui([this, alive, problem = result.problem] {
                if (*alive) {
                    on_state_change(State::failure, problem);
                }
            });
        });
    };
    w.on_theme_change = [this](ThemeMode mode) { on_theme_change(mode); };
    w.amplitude_queue = ui::amplitude_poll(_pipeline->amplitude_queue());
    w.hotkey = cfg.hotkey;
    w.demo_mode = cfg.demo_mode;
    w.config = _config;
    w.corrections = _corrections;
    w.stats = _stats;
    w.on_config_save = [this](const Config& c, const Dictionary& k) { on_config_save(c, k); };
    w.on_add_correction = [this](const std::string& a, const std::string& b) { on_add_correction(a, b); };
    // The lambda holds the pipeline and the blocked flag themselves, so the click has no effect
    // during setup and starts working as soon as the flag is cleared.
    w.on_toggle = [p = _pipeline, blocked = _dictation_blocked] {
        if (!*blocked) {
            p->toggle();
        }
    };
    w.on_update_dismiss = [this](const std::string& v) { on_update_banner_dismissed(v); };
    w.history_file = _services.history_file;
    w.check_hotkey = [this](const std::string& hotkey, HotkeyMode mode) { return check_hotkey(hotkey, mode); };
    // The member is read at each call because a settings change replaces the listener; a captured
    // pointer would go stale.
    w.hotkey_notice = [this] { return _listener ? _listener->notice() : std::string(); };
    _widget = new ui::FloatingWidget(std::move(w));
    // A history that cannot be written (disk full, folder read-only) is kept
    // in memory and retried; the user learns of it on the card.
    _widget->panel()->history().on_save_failed = [this, alive = _alive](const std::string& reason) {
        // The text reaches the card through the GUI thread, and the flag is tested there because
        // the controller may be gone by then.
        ui::post_to_gui([this, alive, reason] {
            if (*alive) {
                on_state_change(State::failure,
                                "History not saved (" + reason + ") — transcripts are kept and saving is retried");
            }
        });
    };
    _widget->show();
    // The tray icon, where the desktop has a tray.
    ui::TrayActions tray;
    tray.toggle_dictation = [p = _pipeline] { p->toggle(); };
    // The tray can outlast the card, so its actions test the card pointer each time they run.
    tray.card_visible = [this] { return _widget && _widget->isVisible(); };
    tray.set_card_visible = [this](bool visible) {
        if (_widget) {
            _widget->setVisible(visible);
        }
    };
    tray.open_settings = [this] {
        if (_widget) {
            // A hidden card is shown first, so the settings do not open on an invisible window.
            _widget->show();
            _widget->open_settings();
        }
    };
    tray.quit = [this] {
        if (_widget) {
            _widget->quit();
        }
    };
    _tray = std::make_unique<ui::TrayIcon>(std::move(tray), nullptr, _services.tray_available);
    _show_idle();
}

std::string App::first_use_hint() const {
    const Config cfg = _config->snapshot();
    return ui::first_use_hint(cfg.hotkey, cfg.mode.value());
}

// Goes through on_state_change so that the note and hint are worked out afresh from the current
// flags.
void App::_show_idle() {
    on_state_change(State::idle, "");
}

App::~App() {
    *_alive = false;
    if (_pipeline) {
        // Threads may still hold the pipeline. Clearing the callbacks keeps it from calling into a
        // destroyed controller.
        _pipeline->on_state_change = nullptr;
        _pipeline->on_transcript = nullptr;
    }
    if (_listener) {
        // An exception leaving a destructor would end the program, so a failure to stop is
        // dropped.
        try {
            _listener->stop();
        } catch (const std::exception&) {
        }
    }
    // The tray goes before the card its actions refer to. Deleting a null pointer does nothing, so
    // a wizard that was not opened needs no test.
    _tray.reset();
    delete _wizard.data();
    delete _widget.data();
}

// Destroying the card is what ends the program: its destroyed signal leaves the event loop, exec
// returns, and finish saves the configuration and statistics. The signal is connected before start
// so that an early close is also caught.
int App::run() {
    QObject::connect(_widget.data(), &QObject::destroyed, qApp, [] { QCoreApplication::exit(0); });
    start();
    QApplication::exec();
    finish();
    return 0;
}

void App::start() {
    auto alive = _alive;
    // The first-run wizard, on the first run only.
    if (_first_run) {
        // The card is the timer's context object, so Qt drops the call if the card is destroyed
        // first. The same holds for the other single-shot timers here.
        QTimer::singleShot(FIRST_RUN_DELAY_MS, _widget.data(), [this] { open_first_run_wizard(); });
    }
    // Window hints once the window exists on screen.
    QTimer::singleShot(POST_START_DELAY_MS, _widget.data(), [this] {
        _window_manager->apply_always_on_top(*_widget);
        _widget->apply_platform_hints(*_window_manager);
    });
    // The pipeline's queue, drained every 100 ms from now on.
    auto scheduler = std::make_shared<ControllerScheduler>(alive);
    // The lambda keeps the scheduler alive after start returns and hands it to check_queue for the
    // next rounds.
    scheduler->schedule(std::chrono::milliseconds(QUEUE_DELAY_MS),
                        [p = _pipeline, scheduler] { p->check_queue(scheduler); });
    // Background work: the model preload (not on the first run) and the update check.
    _start_background_threads();
    // The hotkey; without it the status dot still toggles.
    const Config cfg = _config->snapshot();
    // A hotkey that cannot be registered is logged and the program carries on without it.
    try {
        _register_and_start(*_listener);
        _listener->start();
        log()->info("Hotkey '{}' registered ({} mode)", cfg.hotkey, cfg.mode.text());
    } catch (const std::exception& e) {
        log()->error("Failed to register hotkey: {}", e.what());
    }
}

// Loading runs on its own thread to keep the GUI responsive. The thread holds the pipeline, not
// the controller, and the download choice is fixed at the moment of the call.
void App::_start_preload() {
    // After the first-run choice the model is only loaded from disk: the wizard
    // already offered the download, so a missing model is shown as such.
    start_named_thread("whisper-preload", [p = _pipeline, download = !_first_run] { p->preload_model(download); });
}

void App::_start_background_threads() {
    // On the first run the preload waits until the wizard reports a model; see on_first_run_ready.
    if (!_first_run) {
        _start_preload();
    }
    auto check = _services.check_for_update;
    if (!check) {
        check = [] { return updater::check_for_update(APP_VERSION); };
    }
    auto alive = _alive;
    // The thread uses its own references to the configuration and the flag. The controller pointer
    // is only followed in the posted lambda, after the flag has been tested on the GUI thread.
    start_named_thread("update-check", [this, check, alive, config = _config] {
        auto update = check();
        if (!update) {
            return;
        }
        // Only the exact version that was dismissed is held back; a different one brings the
        // banner up again.
        if (update->latest_version == config->snapshot().dismissed_update_version) {
            log()->info("Update {} previously dismissed; not showing banner", update->latest_version);
            return;
        }
        log()->info("Update available: {}", update->latest_version);
        ui::post_to_gui([this, alive, info = *update] {
            if (*alive && _widget) {
                _widget->show_update_banner(info);
            }
        });
    });
}

// Falls back to the previous hotkey after on_config_save could not start the new one. The
// configuration is put back first because _register_and_start reads the hotkey and mode from it.
// If the old hotkey fails too, the error is only logged.
void App::_restore_hotkey(const Config& old) {
    // The hotkey that worked stays in force, and the settings show it again.
    _config->update([&](Config& c) {
        c.hotkey = old.hotkey;
        c.mode = old.mode;
    });
    _config->save();
    try {
        _listener = _services.make_hotkey_listener ? _services.make_hotkey_listener(old.mode.value())
                                                   : platform::make_hotkey_listener(old.mode.value());
        _register_and_start(*_listener);
        _listener->start();
        log()->info("Hotkey kept: '{}' ({} mode)", old.hotkey, old.mode.text());
    } catch (const std::exception& e) {
        log()->error("Failed to register hotkey: {}", e.what());
    }
}

// Tries a hotkey on a temporary listener with callbacks that do nothing. An empty string means no
// objection; otherwise the text of the exception is returned for display. The live listener and
// configuration are not touched.
std::string App::check_hotkey(const std::string& hotkey, HotkeyMode mode) {
    try {
        auto trial = _services.make_hotkey_listener ? _services.make_hotkey_listener(mode)
                                                    : platform::make_hotkey_listener(mode);
        if (!trial->start_checks_hotkey()) {
            // The desktop answers for the hotkey when it is bound.
            return "";
        }
        platform::HotkeyListener::Callback release;
        // Push to talk registers a release callback as well, so the trial passes one; in the other
        // mode it stays an empty function.
        if (mode == HotkeyMode::push_to_talk) {
            release = [] {};
        }
        trial->register_hotkey(
            hotkey, [] {}, release);
        trial->start();
        trial->stop();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Takes the hotkey and mode from the live configuration, so callers must update that first. The
// listener must have been made for the same mode. Starting it is left to the caller, and an
// exception from registration passes through.
void App::_register_and_start(platform::HotkeyListener& listener) {
    const Config cfg = _config->snapshot();
    auto p = _pipeline;
    auto blocked = _dictation_blocked;
    // A desktop that binds the hotkey may refuse it after start: the card says so.
    listener.on_failure = [this, alive = _alive](const std::string& words) {
        log()->error("Hotkey not available: {}", words);
        ui::post_to_gui([this, alive, words] {
            if (*alive) {
                on_state_change(State::failure, words);
            }
        });
    };
    // The press is held back while setup blocks dictation. The release is not, so a recording
    // already under way can still be ended.
    if (cfg.mode == HotkeyMode::push_to_talk) {
        listener.register_hotkey(
            cfg.hotkey,
            [p, blocked] {
                if (!*blocked) {
                    p->push_to_talk_start();
                }
            },
            [p] { p->push_to_talk_stop(); });
    } else {
        listener.register_hotkey(cfg.hotkey, [p, blocked] {
            if (!*blocked) {
                p->toggle();
            }
        });
    }
}

// Runs after the event loop, when the card is already destroyed, so the position comes from the
// value on_quit stored. The two saves are guarded separately: a failed configuration save does not
// cost the statistics.
void App::finish() {
    try {
        if (_quit_position) {
            const auto position = *_quit_position;
            _config->update([&](Config& c) { c.widget_position = position; });
        }
        _config->save();
    } catch (const std::exception&) {
    }
    try {
        stats::save(_stats->snapshot());
    } catch (const std::exception&) {
    }
}

// Every state shown on the wizard, card and tray passes through here, together with the flags that
// decide the idle text. It touches widgets, so other threads must come through post_to_gui.
void App::on_state_change(State state, const std::string& sub_text) {
    // Indexed by the numeric value of State, so the order and number of names must follow that
    // enumeration.
    static constexpr const char* NAMES[] = {"IDLE", "RECORDING", "TRANSCRIBING", "CLEANING", "DONE", "ERROR"};
    log()->debug("State {}{}", NAMES[static_cast<int>(state)], sub_text.empty() ? "" : " — " + sub_text);
    // Remembered so that on_config_save can tell whether a model that has since arrived should be
    // loaded. Any other state or text clears it.
    _model_missing_shown = state == State::idle && sub_text == pipeline::MODEL_MISSING_TEXT;
    if (_wizard) {
        _wizard->show_dictation_state(state, sub_text);
    }
    // While the setup window holds the hotkey back, the idle card says so
    // instead of offering the hotkey.
    _setup_note_shown = state == State::idle && sub_text.empty() && *_dictation_blocked;
    // The setup note takes precedence over the missing model; with neither, the card counts as
    // ready.
    const ui::IdleNote note = _setup_note_shown      ? ui::IdleNote::setting_up
                              : _model_missing_shown ? ui::IdleNote::model_missing
                                                     : ui::IdleNote::ready;
    if (_widget) {
        _widget->set_idle_note(note);
        // Until the first dictation has worked, the idle card says how to start one.
        const bool hint = state == State::idle && sub_text.empty() && !_first_dictation_done;
        // The setup note comes first, then the first-use hint, then the text passed in. Idle with
        // no text shows the hint before the first dictation and stays empty after it.
        _widget->set_state(state, _setup_note_shown ? std::string(SETUP_NOTE) : hint ? first_use_hint() : sub_text);
    }
    if (_tray) {
        _tray->set_idle_note(note);
        _tray->set_state(state);
    }
}

// The first transcript also ends the first-use hint, which on_state_change reads from this flag.
// The text is shown before the terminal hand-off, so a failure there costs only a log warning.
void App::on_transcript(const std::string& text, double seconds) {
    _first_dictation_done = true;
    if (_wizard) {
        _wizard->show_transcript(text);
    }
    if (_widget) {
        _widget->add_transcript(text, seconds);
    }
    log()->info("Transcript: {}", transcript_log_text(text));
    const Config cfg = _config->snapshot();
    try {
        if (_services.send_transcript) {
            _services.send_transcript(text, cfg);
        } else {
            terminal_client::send_transcript_async(text, cfg);
        }
    } catch (const std::exception& e) {
        log()->warn("Terminal hand-off failed: {}", e.what());
    }
    if (_widget) {
        // The hand-off is asynchronous and its outcome is not known yet, so the acknowledgement is
        // read after a delay.
        QTimer::singleShot(TERMINAL_ACK_DELAY_MS, _widget.data(), [this] { show_terminal_ack(); });
    }
}

// Reads whatever result is latest when the timer fires. An empty text leaves the card as it is.
void App::show_terminal_ack() {
    const auto result = _services.latest_terminal_result ? _services.latest_terminal_result()
                                                         : terminal_client::get_latest_terminal_result();
    const std::string text = terminal_ack_text(result);
    if (!text.empty() && _widget) {
        _widget->show_terminal_ack(text);
    }
}

// Collects what needs the card while it still exists: its position, kept for finish, and the
// unsaved history. Stopping the listener keeps further hotkey presses from starting a dictation.
void App::on_quit() {
    if (_widget) {
        _quit_position = _widget->get_position();
        // A history save still waiting on its timer is written now.
        _widget->panel()->flush_history();
    }
    try {
        _listener->stop();
    } catch (const std::exception&) {
    }
}

void App::on_theme_change(ThemeMode mode) {
    _config->update([&](Config& c) { c.theme_mode = mode; });
    _config->save();
}

void App::on_update_banner_dismissed(const std::string& version) {
    _config->update([&](Config& c) { c.dismissed_update_version = version; });
    _config->save();
}

void App::on_config_save(const Config& n, const Dictionary& new_corrections) {
    // Taken before the update, so the comparisons below can tell which parts need restarting.
    const Config old = _config->snapshot();
    // Copied field by field into the live configuration: a field not named here keeps its present
    // value, so a new setting must be added to this list to be saved.
    _config->update([&](Config& c) {
        c.hotkey = n.hotkey;
        c.mode = n.mode;
        c.model_size = n.model_size;
        c.language = n.language;
        c.translate_to_english = n.translate_to_english;
        c.translate_target_language = n.translate_target_language;
        c.device = n.device;
        c.gpu_accel_enabled = n.gpu_accel_enabled;
        c.microphone_device_id = n.microphone_device_id;
        c.microphone_device_name = n.microphone_device_name;
        c.cleanup_enabled = n.cleanup_enabled;
        c.groq_api_key = n.groq_api_key;
        c.widget_position = n.widget_position;
        c.widget_opacity = n.widget_opacity;
        c.theme_mode = n.theme_mode;
        c.accent_color = n.accent_color;
        c.always_on_top = n.always_on_top;
        c.auto_inject = n.auto_inject;
        c.demo_mode = n.demo_mode;
        c.history_max_entries = n.history_max_entries;
        c.dismissed_update_version = n.dismissed_update_version;
        c.terminal_integration_enabled = n.terminal_integration_enabled;
        c.terminal_integration_mode = n.terminal_integration_mode;
        c.terminal_project_id = n.terminal_project_id;
        c.terminal_requested_profile = n.terminal_requested_profile;
        c.sentry_enabled = n.sentry_enabled;
        c.cleanup_provider = n.cleanup_provider;
        c.cleanup_base_url = n.cleanup_base_url;
        c.cleanup_model = n.cleanup_model;
        c.cleanup_prompt = n.cleanup_prompt;
        c.translation_prompt = n.translation_prompt;
        c.local_timeout_secs = n.local_timeout_secs;
        c.openai_api_key = n.openai_api_key;
        c.openrouter_api_key = n.openrouter_api_key;
        c.custom_api_key = n.custom_api_key;
    });
    _config->save();
    const Config cfg = _config->snapshot();

    if (cfg.model_size != old.model_size || cfg.device != old.device) {
        _pipeline->set_model_size(cfg.model_size);
        // The lambda holds its own reference to the recognizer, so loading can go on in the thread
        // after this call returns. Without a recognizer there is nothing to reload.
        if (auto recognizer = _pipeline->recognizer()) {
            start_named_thread("whisper-reload", [recognizer] { recognizer->load(); });
        }
        log()->info("Transcriber reloading: model={} device={}", cfg.model_size, cfg.device.text());
    }
    if (cfg.microphone_device_id != old.microphone_device_id) {
        _pipeline->set_microphone_device(cfg.microphone_device_id);
        log()->info("Microphone input changed: {}",
                    cfg.microphone_device_name.empty() ? std::string("system default") : cfg.microphone_device_name);
    }
    if (_widget) {
        _widget->apply_theme(cfg.theme_mode.value());
        ui::theme::set_accent(cfg.accent_color);
        _widget->apply_accent();
    }
    _corrections->replace(new_corrections);
    _pipeline->set_corrections(_corrections);
    if (_widget) {
        _widget->set_always_on_top(cfg.always_on_top);
        _widget->set_demo_mode(cfg.demo_mode);
    }
    // A listener is made for one mode and registered with one hotkey, so a change to either means
    // stopping the old one and making another.
    if (cfg.mode != old.mode || cfg.hotkey != old.hotkey) {
        try {
            _listener->stop();
        } catch (const std::exception&) {
        }
        try {
            _listener = _services.make_hotkey_listener ? _services.make_hotkey_listener(cfg.mode.value())
                                                       : platform::make_hotkey_listener(cfg.mode.value());
            _register_and_start(*_listener);
            _listener->start();
            log()->info("Hotkey restarted: '{}' ({} mode)", cfg.hotkey, cfg.mode.text());
        } catch (const std::exception& e) {
            log()->error("Failed to restart hotkey listener: {}", e.what());
            _restore_hotkey(old);
        }
        if (_widget) {
            // Read again instead of using the earlier snapshot, because _restore_hotkey may have
            // put the old hotkey back.
            _widget->set_hotkey(_config->snapshot().hotkey);
        }
    }
    if (_model_missing_shown && recognition::model_available(cfg.model_size)) {
        // The model the card missed is here now (fetched in the Model tab).
        _show_idle();
        // Follows _show_idle, which clears the missing-model flag, so the next save does not start
        // another preload.
        _start_preload();
    }
    log()->info("Settings saved");
}

// Changes the shared dictionary, writes it out and hands it to the pipeline again, so the
// correction applies without a restart.
void App::on_add_correction(const std::string& wrong, const std::string& right) {
    _corrections->set(wrong, right);
    _corrections->save();
    _pipeline->set_corrections(_corrections);
    log()->info("Correction added: {} → {}", quote(wrong), quote(right));
}

void App::open_first_run_wizard() {
    // Nothing to attach to once the card is gone, and a second wizard is not opened over the
    // first.
    if (!_widget || _wizard) {
        return;
    }
    auto alive = _alive;
    // Works on a copy of the services, filled in with the current hotkey and mode.
    ui::FirstRunServices services = _services.first_run;
    const Config cfg = _config->snapshot();
    services.hotkey = cfg.hotkey;
    services.mode = cfg.mode.value();
    services.on_ready = [this, alive](const ui::FirstRunResult& r) {
        if (*alive) {
            on_first_run_ready(r);
        }
    };
    _wizard = new ui::FirstRunWizard(
        _widget.data(),
        [this, alive](const ui::FirstRunResult& r) {
            if (*alive) {
                on_first_run_complete(r);
            }
        },
        services);
    // In the middle of the card's screen, whole, rather than over the card.
    if (QScreen* screen = ui::screen_for(QRect(_widget->pos(), _widget->size()))) {
        const QRect area = screen->availableGeometry();
        _wizard->move(ui::place_over(area, _wizard->size(), area));
    }
}

// Lets the user try dictation while the wizard is still open. The choice goes into the live
// configuration here and is written to disk by on_first_run_complete.
void App::on_first_run_ready(const ui::FirstRunResult& r) {
    // _applied_model keeps one model from being loaded twice. If "small" is applied here and the
    // wizard also completes with "small", the second preload is skipped; completing with "base"
    // sets and loads that instead.
    if (_applied_model != r.model_size) {
        _pipeline->set_model_size(r.model_size);
        _applied_model = r.model_size;
        _config->update([&](Config& c) { c.model_size = r.model_size; });
        _start_preload();
    }
    _pipeline->set_microphone_device(r.microphone_device_id);
    *_dictation_blocked = false;
    if (_setup_note_shown) {
        _show_idle();
    }
}

// The result is either a full choice or just a model size. With a size alone, the microphone
// already in the configuration is kept.
void App::on_first_run_complete(const std::variant<ui::FirstRunResult, std::string>& result) {
    const Config current = _config->snapshot();
    std::string model = current.model_size;
    std::optional<std::int64_t> mic_id = current.microphone_device_id;
    std::string mic_name = current.microphone_device_name;
    if (const auto* size = std::get_if<std::string>(&result)) {
        model = *size;
    } else {
        const auto& r = std::get<ui::FirstRunResult>(result);
        model = r.model_size;
        mic_id = r.microphone_device_id;
        mic_name = r.microphone_device_name;
    }
    _config->update([&](Config& c) {
        c.model_size = model;
        c.microphone_device_id = mic_id;
        c.microphone_device_name = mic_name;
    });
    _config->save();
    if (_applied_model != model) {
        _pipeline->set_model_size(model);
        _applied_model = model;
        _start_preload();
    }
    // Set on both paths, since the microphone may have changed after on_first_run_ready even when
    // the model did not.
    _pipeline->set_microphone_device(mic_id);
    *_dictation_blocked = false;
    if (_setup_note_shown) {
        _show_idle();
    }
    log()->info("First-run wizard complete: model={} microphone={}", model,
                mic_name.empty() ? std::string("system default") : mic_name);
}

} // namespace tessivo::app
