// The controller with its platform objects, recogniser and network peers
// replaced: the saves, the hotkey listener's replacement, the transcriber's
// lifetime, corrections, the wizard's outcome, the update offer and the
// terminal acknowledgement.
#include "app/app.h"
#include "core/dictionary.h"
#include "core/history_store.h"
#include "core/recognition/speech_recognizer.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_home.h"
#include "ui/components/status_indicator.h"
#include "ui/floating_widget.h"
#include "ui/transcript_panel.h"
#include "ui/update_banner.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace tessivo::app {
namespace {

// Drives a real App against fakes and checks what it saves, logs and shows. AppFixture passes the
// App an AppServices whose factories return the fakes, and what these record lives in the fixture,
// so it can be read after the App has replaced or destroyed a fake. Tests set up the fixture's
// fields, call start(), then act on the App directly or through its widgets. Much of the result
// arrives through the Qt event loop, so tests wait with QTest::qWaitFor before they check it.
struct ListenerLog {
    int created = 0;
    int started = 0;
    int stopped = 0;
    std::vector<std::string> modes;
    std::vector<std::string> hotkeys;
    // One entry per registration, telling whether a release callback came with it; push_to_talk
    // passes one, toggle does not.
    std::vector<bool> with_release;
    // Read at the moment of each start(), so a test can switch it while the App is running.
    bool fail_start = false;
    bool start_checks = true; // false: a listener whose desktop answers for the hotkey later
};

// Keeps no state of its own: everything goes to the shared log, so the counts add up over
// successive listeners.
class FakeListener : public platform::HotkeyListener {
public:
    explicit FakeListener(ListenerLog& log) : _log(log) {}
    // The callbacks are not kept, so the hotkey cannot be fired through this fake. Tests that need
    // a dictation call the App's handlers themselves.
    void register_hotkey(const std::string& hotkey, Callback, Callback on_release) override {
        _log.hotkeys.push_back(hotkey);
        _log.with_release.push_back(static_cast<bool>(on_release));
    }
    void start() override {
        // Throws before counting, so started holds just the starts that succeeded.
        if (_log.fail_start) {
            throw Error("combination taken");
        }
        ++_log.started;
    }
    void stop() override { ++_log.stopped; }
    bool start_checks_hotkey() const override { return _log.start_checks; }

private:
    ListenerLog& _log;
};

// Records each call as text in order of arrival, so one vector comparison checks the calls, their
// order and the corner radius.
class FakeWindowManager : public platform::WindowManager {
public:
    explicit FakeWindowManager(std::vector<std::string>& calls) : _calls(calls) {}
    void apply_always_on_top(QWidget&) override { _calls.push_back("on_top"); }
    void apply_no_focus_steal(QWidget&) override { _calls.push_back("no_focus"); }
    void apply_rounded_corners(QWidget&, int radius) override { _calls.push_back("round " + std::to_string(radius)); }

private:
    std::vector<std::string>& _calls;
};

// Types nothing and returns a default result, which keeps the tests from touching other windows.
class NullInjector : public platform::TextInjector {
public:
    platform::InjectionResult inject(const std::string&) override { return {}; }
};

// Counts loads and recognises nothing. The counter is atomic, so load() may run on another thread,
// and it is held by shared_ptr, so it stays valid whichever of fixture and recogniser goes first.
// Without a counter load() does nothing.
class FakeRecognizer : public SpeechRecognizer {
public:
    explicit FakeRecognizer(std::shared_ptr<std::atomic<int>> loads = nullptr) : _loads(std::move(loads)) {}
    void load() override {
        if (_loads) {
            ++*_loads;
        }
    }
    bool ready() const override { return true; }
    std::string transcribe(std::span<const float>, const std::optional<std::string>&, const std::string&) override {
        return "";
    }

private:
    std::shared_ptr<std::atomic<int>> _loads;
};

// Reads the file anew on each call, so a test sees what is on disk at that moment. A missing or
// malformed file makes parse() throw, which fails the test.
nlohmann::json read_json(const std::filesystem::path& p) {
    std::ifstream in(p);
    return nlohmann::json::parse(in);
}

// Owns everything the fakes and service lambdas refer to, so it must outlive the App. Set the
// fields a test needs before start().
struct AppFixture {
    test::TempHome home;
    test::LogCapture logs;
    ListenerLog listeners;
    std::vector<std::string> wm_calls;
    std::vector<std::string> recognizers;
    std::optional<updater::UpdateInfo> update;
    std::optional<terminal_client::TerminalLaunchResult> terminal;
    std::vector<std::string> sent;
    std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);
    // Model sizes reported as present. The lambda looks here at each query, so a size inserted
    // later counts from then on.
    std::set<std::string> cached{"base", "tiny", "small", "medium", "large-v3"};
    std::optional<bool> tray_available;
    std::filesystem::path history_file; // home/history.json when empty
    std::unique_ptr<App> app;

    // Most lambdas capture the fixture and read its fields when they are called, so later changes
    // to update, terminal or cached are seen. history_file and tray_available are copied here, so
    // changing them after start() has no effect.
    AppServices services() {
        AppServices s;
        s.make_window_manager = [this] { return std::make_unique<FakeWindowManager>(wm_calls); };
        s.make_text_injector = [] { return std::make_unique<NullInjector>(); };
        s.make_hotkey_listener = [this](HotkeyMode mode) {
            ++listeners.created;
            listeners.modes.emplace_back(to_string(mode));
            return std::make_unique<FakeListener>(listeners);
        };
        s.check_for_update = [this] { return update; };
        s.latest_terminal_result = [this] { return terminal; };
        s.send_transcript = [this](const std::string& text, const Config&) { sent.push_back(text); };
        s.pipeline_options.make_recognizer = [this](const std::string& size, ComputeDevice device) {
            // Written as size and device, for example "tiny/auto", so a test can check both with
            // one string.
            recognizers.push_back(size + "/" + std::string(to_string(device)));
            return std::make_shared<FakeRecognizer>(loads);
        };
        s.pipeline_options.model_is_cached = [this](const std::string& size) { return cached.count(size) > 0; };
        // The wizard and the pipeline share one answer, so they cannot disagree about which models
        // are present.
        s.first_run.model_is_cached = s.pipeline_options.model_is_cached;
        // An empty list keeps the machine's real microphones out of the wizard.
        s.first_run.list_input_devices = [] { return std::vector<audio::InputDevice>{}; };
        s.first_run.offline_model_dir = std::optional<std::filesystem::path>();
        s.history_file = history_file.empty() ? home.path() / "history.json" : history_file;
        s.tray_available = tray_available;
        return s;
    }
    void start(Config cfg = {}) {
        app = std::make_unique<App>(std::move(cfg), services());
        app->start();
    }
    ~AppFixture() {
        // The App goes first, while the members its services point to still exist. Events it left
        // in the queue then run before the temporary home is removed.
        app.reset();
        QApplication::processEvents();
    }
    std::filesystem::path config_file() const { return config_path(); }
};

// A refused registration must not end the start: the third case expects an error in the log and
// still the same window hints as the others.
TEST(AppController, StartRegistersTheHotkeyAndAppliesWindowHints) {
    struct Case {
        const char* mode;
        bool with_release;
        bool fail;
        const char* log;
    };
    const Case cases[] = {
        {"toggle", false, false, "[INFO] tessivo.app: Hotkey 'alt+d' registered (toggle mode)"},
        {"push_to_talk", true, false, "[INFO] tessivo.app: Hotkey 'alt+d' registered (push_to_talk mode)"},
        {"toggle", false, true, "[ERROR] tessivo.app: Failed to register hotkey: combination taken"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        AppFixture f;
        f.listeners.fail_start = c.fail;
        Config cfg;
        cfg.mode = Choice<HotkeyMode>::from_text(c.mode);
        cfg.hotkey = "alt+d";
        f.start(cfg);
        EXPECT_EQ(f.listeners.modes, std::vector<std::string>{c.mode});
        // Holds for the failing case too, because the fake records the registration before start()
        // throws.
        ASSERT_EQ(f.listeners.with_release.size(), 1u);
        EXPECT_EQ(f.listeners.with_release[0], c.with_release);
        EXPECT_TRUE(f.logs.contains(c.log)) << f.logs.text();
        // The hints are applied after start() returns, from the event loop, so the test waits for
        // three calls before comparing them.
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.wm_calls.size() >= 3; }, 1000));
        EXPECT_EQ(f.wm_calls, (std::vector<std::string>{"on_top", "no_focus", "round 15"}));
        EXPECT_EQ(f.app->wizard(), nullptr);
    }
}

// A saved hotkey the platform refuses leaves the one that worked in force.
TEST(AppController, AHotkeyThatCannotBeRegisteredLeavesTheOldOneInForce) {
    AppFixture f;
    Config cfg;
    cfg.hotkey = "alt+d";
    f.start(cfg);
    // The first listener started normally. From here each start() throws, both for the new hotkey
    // and for the attempt to bring the old one back.
    f.listeners.fail_start = true;
    Config c = f.app->config()->snapshot();
    c.hotkey = "ctrl+alt+g";
    f.app->on_config_save(c, Dictionary{});
    EXPECT_TRUE(f.logs.contains("[ERROR] tessivo.app: Failed to restart hotkey listener: combination taken"));
    // The refused combination must not survive anywhere: the configuration in memory, the saved
    // file and the card's hint are each checked for the old one.
    EXPECT_EQ(f.app->config()->snapshot().hotkey, "alt+d");
    EXPECT_EQ(read_json(f.config_file())["hotkey"], "alt+d");
    EXPECT_EQ(f.listeners.hotkeys.back(), "alt+d"); // registered again
    EXPECT_EQ(f.app->widget()->hint_label()->text().toStdString(), "[ ALT + D ]  or click to record");

    f.listeners.fail_start = false;
    // An empty string means the combination can be used; otherwise the answer is the text of the
    // error that start() threw.
    EXPECT_EQ(f.app->check_hotkey("ctrl+alt+g", HotkeyMode::toggle), "");
    f.listeners.fail_start = true;
    EXPECT_EQ(f.app->check_hotkey("ctrl+alt+g", HotkeyMode::toggle), "combination taken");

    // Where the desktop binds the shortcut (and may ask the user first), a
    // check starts nothing: no dialog for a mere trial.
    f.listeners.start_checks = false;
    const int started = f.listeners.started;
    // fail_start is still true, so the empty answer itself shows that start() was not called. The
    // unchanged count alone would not, since a failed start is not counted.
    EXPECT_EQ(f.app->check_hotkey("ctrl+alt+g", HotkeyMode::toggle), "");
    EXPECT_EQ(f.listeners.started, started);
}

// Saves twice in one App: first changes that must leave the listener and the recogniser alone,
// then changes that must replace both.
TEST(AppController, SettingsSaveReplacesOnlyWhatChanged) {
    AppFixture f;
    f.start();
    ASSERT_EQ(f.listeners.created, 1);
    // Kept for comparing addresses; it must not be dereferenced, as the second save may destroy
    // the object.
    auto* const first_recognizer = f.app->pipeline().recognizer().get();
    const size_t made = f.recognizers.size();

    // Nothing that matters for the listener or the transcriber.
    Config c = f.app->config()->snapshot();
    c.gpu_accel_enabled = true;
    c.accent_color = "#22c55e";
    c.always_on_top = false;
    f.app->on_config_save(c, Dictionary{{"teh", "the"}});
    EXPECT_EQ(f.listeners.created, 1);
    EXPECT_EQ(f.listeners.stopped, 0);
    EXPECT_EQ(f.app->pipeline().recognizer().get(), first_recognizer);
    EXPECT_EQ(f.recognizers.size(), made);
    EXPECT_TRUE(f.app->config()->snapshot().gpu_accel_enabled);
    // Turning always_on_top off has to reach the running card, not just the file, so its timer
    // must have stopped.
    EXPECT_FALSE(f.app->widget()->topmost_timer().isActive());
    EXPECT_EQ(f.app->corrections()->snapshot(), (Dictionary{{"teh", "the"}}));
    EXPECT_EQ(read_json(f.config_file())["accent_color"], "#22c55e");
    EXPECT_TRUE(f.logs.contains("[INFO] tessivo.app: Settings saved"));
    EXPECT_FALSE(f.logs.contains("Transcriber reloading"));
    EXPECT_FALSE(f.logs.contains("Hotkey restarted"));

    // A new hotkey replaces the listener; a new model size the transcriber.
    c.hotkey = "ctrl+alt+r";
    c.model_size = "small";
    c.microphone_device_id = 4;
    c.microphone_device_name = "USB Mic";
    f.app->on_config_save(c, Dictionary{});
    // The counts cover the App's whole life: two created and one stopped means the old listener
    // was replaced and the new one is still in force.
    EXPECT_EQ(f.listeners.created, 2);
    EXPECT_EQ(f.listeners.stopped, 1);
    EXPECT_EQ(f.listeners.hotkeys.back(), "ctrl+alt+r");
    // The expanded card names the new hotkey.
    EXPECT_EQ(f.app->widget()->hint_label()->text().toStdString(), "[ CTRL + ALT + R ]  or click to record");
    // The recogniser differs already when on_config_save returns, so no waiting is needed here.
    EXPECT_NE(f.app->pipeline().recognizer().get(), first_recognizer);
    EXPECT_TRUE(f.logs.contains("[INFO] tessivo.app: Hotkey restarted: 'ctrl+alt+r' (toggle mode)"));
    EXPECT_TRUE(f.logs.contains("[INFO] tessivo.app: Transcriber reloading: model=small device=auto"));
    // The log gives the microphone's name, while the check of the saved file below uses its id.
    EXPECT_TRUE(f.logs.contains("[INFO] tessivo.app: Microphone input changed: USB Mic"));
    const auto saved = read_json(f.config_file());
    EXPECT_EQ(saved["hotkey"], "ctrl+alt+r");
    EXPECT_EQ(saved["model_size"], "small");
    EXPECT_EQ(saved["microphone_device_id"], 4);
}

// Adding a known word again changes its replacement where it stands: after teh, wrld and teh once
// more, teh is still listed first and now gives "THE". What is loaded from disk must equal the
// list in memory.
TEST(AppController, AddedCorrectionKeepsItsPlace) {
    AppFixture f;
    f.start();
    f.app->on_add_correction("teh", "the");
    f.app->on_add_correction("wrld", "world");
    f.app->on_add_correction("teh", "THE");
    EXPECT_EQ(f.app->corrections()->snapshot(), (Dictionary{{"teh", "THE"}, {"wrld", "world"}}));
    EXPECT_EQ(dictionary::load(), (Dictionary{{"teh", "THE"}, {"wrld", "world"}}));
    EXPECT_TRUE(f.logs.contains("[INFO] tessivo.app: Correction added: 'teh' → 'THE'")) << f.logs.text();
}

TEST(AppController, QuitSavesPositionThemeAndStatistics) {
    AppFixture f;
    f.start();
    f.app->on_theme_change(ThemeMode::light);
    // A theme change is written at once and does not wait for quitting.
    EXPECT_EQ(read_json(f.config_file())["theme_mode"], "light");
    f.app->on_transcript("saved at quit", 1.0);
    f.app->widget()->move(333, 222);
    f.app->widget()->quit();
    EXPECT_EQ(f.listeners.stopped, 1);
    // The App keeps the position itself, so it can still be asked for once the widget is gone.
    EXPECT_EQ(f.app->quit_position(), std::make_pair(333, 222));
    // The history save that was still waiting has been written.
    EXPECT_TRUE(read_json(f.home.path() / "history.json").dump().find("saved at quit") != std::string::npos);
    // The widget disappears through the event loop, not inside quit(). finish() is called after
    // that, and the saved position and statistics are checked last.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.app->widget() == nullptr; }, 1000));
    f.app->finish();
    const auto saved = read_json(f.config_file());
    EXPECT_EQ(saved["widget_position"], nlohmann::json::array({333, 222}));
    EXPECT_TRUE(std::filesystem::exists(stats::stats_path()));
}

TEST(AppController, FirstRunWizardOpensAfterStartAndItsResultIsStored) {
    AppFixture f;
    Config cfg;
    cfg.is_first_run = true;
    // A microphone is set beforehand so that the wizard can be seen to clear it: finishing without
    // choosing one stores null, which the log calls the system default.
    cfg.microphone_device_id = 2;
    cfg.microphone_device_name = "Old";
    f.start(cfg);
    // start() only schedules the wizard; it appears once events are processed.
    EXPECT_EQ(f.app->wizard(), nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.app->wizard() != nullptr; }, 1000));
    f.app->wizard()->finish("tiny");
    EXPECT_EQ(read_json(f.config_file())["model_size"], "tiny");
    EXPECT_TRUE(read_json(f.config_file())["microphone_device_id"].is_null());
    EXPECT_TRUE(f.logs.contains("[INFO] tessivo.app: First-run wizard complete: model=tiny microphone=system default"));
    EXPECT_EQ(f.recognizers.back(), "tiny/auto");
    EXPECT_FALSE(f.app->dictation_blocked());

    // A bare model size keeps the configured microphone.
    f.app->on_first_run_complete(std::string("small"));
    const auto saved = read_json(f.config_file());
    EXPECT_EQ(saved["model_size"], "small");
    // The wizard had already cleared the microphone, so null is the configured value that must be
    // kept.
    EXPECT_TRUE(saved["microphone_device_id"].is_null());
}

// Follows a single first run from start to the wizard's last click. Each stage builds on the state
// left by the one before, so the steps cannot be reordered.
TEST(AppController, FirstStartLoadsNothingBeforeTheWizardAndTeachesTheHotkey) {
    AppFixture f;
    // With just this size present, the selection checked further down shows that the wizard picks
    // a model that needs no download.
    f.cached = {"small"};
    Config cfg;
    cfg.is_first_run = true;
    f.start(cfg);
    auto* card = f.app->widget();
    // Behind the wizard: no model loaded or fetched, no recording, and the
    // card does not offer a hotkey that does nothing yet.
    EXPECT_TRUE(f.app->dictation_blocked());
    // isVisibleTo() asks whether the label would show along with the card, so the answer does not
    // depend on the card being on screen.
    EXPECT_TRUE(card->sub_text_label()->isVisibleTo(card));
    EXPECT_EQ(card->sub_text_label()->toolTip(), App::SETUP_NOTE);
    EXPECT_EQ(card->status_label()->text(), "Setting up");
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.app->wizard() != nullptr; }, 1000));
    // A click here would normally start a recording. The wait gives a load or recording begun by
    // mistake time to show itself before the checks.
    card->indicator()->on_click();
    QTest::qWait(300);
    EXPECT_EQ(f.loads->load(), 0);
    EXPECT_NE(card->last_state(), State::recording);

    // The wizard offers the cached model without a download; its finish step switches to it.
    auto* wizard = f.app->wizard();
    // Two steps lead from the welcome page to the model page; the third call below leaves it for
    // step 3.
    wizard->go_next();
    wizard->go_next();
    EXPECT_EQ(wizard->selected_model(), "small");
    EXPECT_EQ(wizard->next_button()->text(), "Next");
    wizard->go_next();
    EXPECT_EQ(wizard->step(), 3);
    EXPECT_EQ(f.recognizers.back(), "small/auto");
    // Loading finishes after go_next() returns, so the counter is polled until it reaches one.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.loads->load() == 1; }, 2000));
    EXPECT_FALSE(f.app->dictation_blocked());
    // No hotkey was configured, so this is the default one, written out for reading.
    EXPECT_EQ(wizard->try_instruction()->text(), "Press Ctrl+Shift+Space and say something");
    // From here the hotkey works, and the card names it.
    EXPECT_EQ(card->sub_text_label()->toolTip(), "Press Ctrl+Shift+Space to dictate");
    EXPECT_EQ(card->status_label()->text(), "Ready");

    // A first dictation there ends with the words on screen, and the card stops hinting.
    f.app->on_state_change(State::recording, "");
    EXPECT_TRUE(wizard->try_status()->text().startsWith("Listening…"));
    f.app->on_transcript("hello there", 1.2);
    EXPECT_EQ(wizard->try_words()->toPlainText(), "hello there");
    f.app->on_state_change(State::done, "");
    f.app->on_state_change(State::idle, "");
    EXPECT_FALSE(card->sub_text_label()->isVisibleTo(card));

    // Counted just before the last click, so that a recogniser made again on completion would be
    // noticed.
    const auto made = f.recognizers.size();
    QTest::mouseClick(wizard->next_button(), Qt::LeftButton);
    EXPECT_EQ(read_json(f.config_file())["model_size"], "small");
    EXPECT_EQ(f.recognizers.size(), made) << "the loaded model is kept";
}

TEST(AppController, SkippingTheWizardWithoutAModelShowsACalmMissingModelState) {
    AppFixture f;
    f.cached = {};
    // Set explicitly, so the tooltip checks below do not depend on whether the desktop has a tray.
    f.tray_available = true;
    Config cfg;
    cfg.is_first_run = true;
    f.start(cfg);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.app->wizard() != nullptr; }, 1000));
    QTest::mouseClick(f.app->wizard()->skip_button(), Qt::LeftButton);
    auto* card = f.app->widget();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return card->sub_text_label()->toolTip().toStdString() == pipeline::MODEL_MISSING_TEXT; }, 2000));
    // A missing model is a normal state, not a failure: the card stays idle with an explanation in
    // the tooltip, nothing is loaded and no error is logged.
    EXPECT_EQ(card->last_state(), State::idle);
    EXPECT_EQ(f.loads->load(), 0);
    EXPECT_FALSE(f.logs.contains("[ERROR]")) << f.logs.text();

    // Nowhere does it claim to be ready: the title (whole, not shortened) and the tray say what is true.
    auto title_pixels = [&] {
        QApplication::processEvents();
        return card->status_label()->grab().toImage();
    };
    EXPECT_EQ(card->status_label()->text(), "No model yet");
    EXPECT_TRUE(card->status_label()->isVisible());
    ASSERT_NE(f.app->tray(), nullptr);
    EXPECT_EQ(f.app->tray()->tooltip(), "Tessivo — No model yet");
    const QImage missing = title_pixels();

    // The model arrives (a model folder chosen in the Model tab): "Ready" again, drawn anew.
    Config with_model = f.app->config()->snapshot();
    // model_size takes a folder path here in place of a size name. The path comes from the
    // environment, and the assertion stops the test when the variable is unset or empty.
    with_model.model_size = qEnvironmentVariable("TESSIVO_TEST_MODEL_DIR").toStdString();
    ASSERT_FALSE(with_model.model_size.empty());
    f.cached.insert(with_model.model_size); // a chosen folder holds its model
    f.app->on_config_save(with_model, Dictionary{});
    EXPECT_EQ(card->status_label()->text(), "Ready");
    EXPECT_EQ(f.app->tray()->tooltip(), "Tessivo — Ready");
    EXPECT_NE(title_pixels(), missing) << "the title on screen changed";
}

// The first App shows the offer and stores its dismissal; the second starts with that version
// already dismissed and must stay quiet.
TEST(AppController, UpdateOfferIsShownUnlessDismissed) {
    {
        // The enclosing braces destroy this fixture before the next is made, so the two Apps never
        // exist at the same time.
        AppFixture f;
        f.update = updater::UpdateInfo{"0.9.0", "", "https://example.invalid/d", false};
        f.start();
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.app->widget()->banner() != nullptr; }, 2000));
        EXPECT_TRUE(f.logs.contains("[INFO] tessivo.app: Update available: 0.9.0"));
        f.app->widget()->dismiss_update_banner();
        EXPECT_EQ(read_json(f.config_file())["dismissed_update_version"], "0.9.0");
    }
    AppFixture f;
    f.update = updater::UpdateInfo{"0.9.0", "", "https://example.invalid/d", false};
    Config cfg;
    cfg.dismissed_update_version = "0.9.0";
    f.start(cfg);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return f.logs.contains("[INFO] tessivo.app: Update 0.9.0 previously dismissed; not showing banner"); },
        2000));
    // The log line proves that the offer was considered; the short wait leaves time for a banner
    // that should not follow.
    QTest::qWait(50);
    EXPECT_EQ(f.app->widget()->banner(), nullptr);
}

TEST(AppController, TranscriptLogAndTerminalAcknowledgement) {
    // Eighty characters pass unchanged, while a hundred become the first eighty and an ellipsis.
    EXPECT_EQ(App::transcript_log_text(std::string(80, 'a')), std::string(80, 'a'));
    EXPECT_EQ(App::transcript_log_text(std::string(100, 'b')), std::string(80, 'b') + "…");
    // A letter after an underscore counts as the start of a word, and the remaining letters are
    // lowered, as "RUNNING" shows.
    EXPECT_EQ(App::title_case("in_progress"), "In_Progress");
    EXPECT_EQ(App::title_case("RUNNING"), "Running");

    using R = terminal_client::TerminalLaunchResult;
    // Returns an optional, so the results fit both the table, which also has an entry without a
    // result, and the fixture's terminal field.
    auto result = [](TerminalMode mode, std::string status, std::string run, bool brain) {
        R r;
        r.mode = mode;
        r.status = std::move(status);
        r.run_id = std::move(run);
        r.brain_context_used = brain;
        return std::optional<R>(r);
    };
    // For delegate_task a run id gives "Queued r-17", even when the status is empty. Without a run
    // id the status is shown in title case, and with neither the text is "Delegated". Used brain
    // context adds " · Brain". ingest_only and a missing result give an empty text, meaning
    // nothing to acknowledge.
    const std::pair<std::optional<R>, const char*> cases[] = {
        {result(TerminalMode::delegate_task, "queued", "r-17", true), "Queued r-17 · Brain"},
        {result(TerminalMode::delegate_task, "", "r-17", false), "Queued r-17"},
        {result(TerminalMode::delegate_task, "in_progress", "", false), "In_Progress"},
        {result(TerminalMode::delegate_task, "", "", false), "Delegated"},
        {result(TerminalMode::ingest_only, "queued", "r-1", false), ""},
        {std::nullopt, ""},
    };
    for (const auto& [r, text] : cases) {
        EXPECT_EQ(App::terminal_ack_text(r), text);
    }

    AppFixture f;
    f.terminal = result(TerminalMode::delegate_task, "queued", "r-17", true);
    f.start();
    const std::string long_text(100, 'x');
    f.app->on_transcript(long_text, 2.0);
    // The full hundred characters are sent on; the shortening applies to the log line alone.
    EXPECT_EQ(f.sent, std::vector<std::string>{long_text});
    EXPECT_TRUE(f.logs.contains("[INFO] tessivo.app: Transcript: " + std::string(80, 'x') + "…"));
    EXPECT_EQ(f.app->widget()->panel()->history().size(), 1u);
    // The acknowledgement comes with a delay: it must not be active after 250 ms but has to appear
    // within the second that follows.
    QTest::qWait(250);
    EXPECT_FALSE(f.app->widget()->ack_active());
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.app->widget()->ack_active(); }, 1000));
    EXPECT_EQ(f.app->widget()->status_label()->text(), "Queued r-17 · Brain");
}

// A history that cannot be written is not a silent loss: the card says so,
// the transcript stays in the list, and once the cause is gone it is saved.
// The disk really fills up: a small file system of its own.
TEST(AppController, HistoryThatCannotBeSavedIsReportedOnTheCard) {
    // Both causes must lead to the same behaviour: a failure on the card, the transcript kept in
    // memory, and a successful write once the cause is gone.
    for (const bool disk_full : {false, true}) {
        SCOPED_TRACE(disk_full ? "disk full" : "a folder where the file belongs");
        // Declared before the fixture and so destroyed after it, which keeps the disk in place
        // until the App that writes to it is gone.
        std::optional<test::SmallDisk> disk;
        AppFixture f;
        if (disk_full) {
            disk.emplace(1 << 20);
            if (!disk->mounted()) {
                // Skipping leaves the whole test, not just this round. The folder case comes first
                // in the loop, so it has run by then.
                GTEST_SKIP() << disk->why_not();
            }
            f.history_file = disk->path() / "history.json";
            disk->fill();
        } else {
            f.history_file = f.home.path() / "history.json";
            // A directory at the file's own path makes the write fail without a special file
            // system.
            std::filesystem::create_directories(f.history_file);
        }
        f.start();
        f.app->on_transcript("keep me", 1.0);
        auto* card = f.app->widget();
        // The save happens some time after the transcript arrives, so the failure is waited for.
        ASSERT_TRUE(QTest::qWaitFor([&] { return card->last_state() == State::failure; }, 5000)) << f.logs.text();
        const std::string told = card->sub_text_label()->toolTip().toStdString();
        EXPECT_NE(told.find("History not saved"), std::string::npos) << told;
        EXPECT_NE(told.find("transcripts are kept and saving is retried"), std::string::npos) << told;
        if (disk_full) {
            // Just the full disk has a known system message to look for, so the folder case checks
            // the general wording alone.
            EXPECT_NE(told.find("No space left on device"), std::string::npos) << told;
        }
        EXPECT_EQ(card->panel()->history().size(), 1u);
        // The pending mark must survive the failed attempt, since the later flush relies on it to
        // write the entry.
        EXPECT_TRUE(card->panel()->history().save_pending());

        // The user makes room; the next save (here the one at quit) writes it.
        if (disk_full) {
            disk->make_room();
        } else {
            std::filesystem::remove(f.history_file);
        }
        // Flushes directly instead of waiting for the next retry, which keeps the test short and
        // its outcome certain.
        card->panel()->flush_history();
        EXPECT_FALSE(card->panel()->history().save_pending());
        const auto saved = read_history(f.history_file);
        // Exactly one entry: the failed attempts must not have left duplicates.
        ASSERT_EQ(saved.size(), 1u);
        EXPECT_EQ(saved[0].text, "keep me");
    }
}

} // namespace
} // namespace tessivo::app
