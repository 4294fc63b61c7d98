#include "support/quiet_app_services.h"

#include "core/recognition/speech_recognizer.h"

namespace tessivo::test {

namespace {

class QuietListener : public platform::HotkeyListener {
public:
    // Both callbacks are dropped here, so no registered hotkey can ever fire.
    void register_hotkey(const std::string&, Callback, Callback) override {}
    void start() override {}
    void stop() override {}
};

class QuietWindowManager : public platform::WindowManager {
public:
    void apply_always_on_top(QWidget&) override {}
    void apply_no_focus_steal(QWidget&) override {}
    void apply_rounded_corners(QWidget&, int) override {}
};

class NullInjector : public platform::TextInjector {
public:
    // The text is ignored and the caller gets a value-initialised result.
    platform::InjectionResult inject(const std::string&) override { return {}; }
};

class IdleRecognizer : public SpeechRecognizer {
public:
    void load() override {}
    // True from the start, even before load(), so code that waits for readiness goes straight on
    // to transcribe() and its empty text.
    bool ready() const override { return true; }
    std::string transcribe(std::span<const float>, const std::optional<std::string>&, const std::string&) override {
        return "";
    }
};

} // namespace

app::AppServices quiet_app_services(const std::filesystem::path& history_file, std::optional<bool> tray_available) {
    app::AppServices s;
    s.make_window_manager = [] { return std::make_unique<QuietWindowManager>(); };
    s.make_text_injector = [] { return std::make_unique<NullInjector>(); };
    s.make_hotkey_listener = [](HotkeyMode) { return std::make_unique<QuietListener>(); };
    s.check_for_update = [] { return std::optional<updater::UpdateInfo>(); };
    s.latest_terminal_result = [] { return std::optional<terminal_client::TerminalLaunchResult>(); };
    s.send_transcript = [](const std::string&, const Config&) {};
    // Each call makes a new recogniser, whatever model name and device are asked for.
    s.pipeline_options.make_recognizer = [](const std::string&, ComputeDevice) {
        return std::make_shared<IdleRecognizer>();
    };
    s.pipeline_options.model_is_cached = [](const std::string&) { return true; };
    s.history_file = history_file;
    s.tray_available = tray_available;
    return s;
}

} // namespace tessivo::test
