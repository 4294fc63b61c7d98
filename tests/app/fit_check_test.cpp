// Every window and page in both palettes, at the scale factor this process
// runs with (QT_SCALE_FACTOR; ctest runs it at 1, 1.25 and 1.5): each one is
// shown, rendered to a PNG (TESSIVO_FIT_ARTIFACTS) and fails when a text does
// not fit its control, is cut by its container, shows a "&" as a shortcut
// mark or is drawn over another text.
#include "app/app.h"
#include "core/file_io.h"
#include "core/pipeline/pipeline.h"
#include "fit_check.h"
#include "platform/linux/desktop_shortcuts.h"
#include "support/temp_home.h"
#include "ui/components/theme.h"
#include "ui/correction_dialog.h"
#include "ui/floating_widget.h"
#include "ui/settings/about_page.h"
#include "ui/settings/cleanup_page.h"
#include "ui/settings/settings_window.h"
#include "ui/settings/tab_strip.h"
#include "ui/transcript_panel.h"
#include "ui/update_banner.h"
#include "ui/widget_menu.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

namespace tessivo::test {
namespace {

// Each scale factor gets its own folder, such as "x1.25", so that runs at different scales do not
// overwrite each other's images. An unset factor counts as "1". `mkpath` also succeeds when the
// folder already exists.
QString artifacts() {
    QString dir = qEnvironmentVariable("TESSIVO_FIT_ARTIFACTS", QDir::tempPath() + "/tessivo-fit");
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
    dir += "/x" + scale;
    QDir().mkpath(dir);
    return dir;
}

// Runs each test once per palette. `SetUp` applies the palette and remembers its name, which
// `check` puts into both the report and the image name. GoogleTest builds a new fixture for each
// run, so each one also has a `TempHome` of its own.
class FitCheck : public ::testing::TestWithParam<ThemeMode> {
protected:
    void SetUp() override {
        _palette = to_string(GetParam());
        ui::theme::set_mode(GetParam());
        ui::theme::set_accent("#a855f7");
    }
    // The theme is set through free functions and outlives the fixture, so it is put back for
    // whatever runs next in this process.
    void TearDown() override {
        ui::theme::set_mode(ThemeMode::dark);
        ui::theme::set_accent("#a855f7");
    }

    // Shows `window` (if it is not yet), renders it and checks it.
    void check(QWidget* window, const std::string& name) {
        if (!window->isVisible()) {
            window->show();
        }
        // Showing a window or changing its state only queues layout and paint events. They have to
        // be handled before the grab and the measuring, or both would see the old geometry.
        QApplication::processEvents();
        QTest::qWait(30);
        const std::string full =
            name + " (" + _palette + ", x" + qEnvironmentVariable("QT_SCALE_FACTOR", "1").toStdString() + ")";
        QString file = QString::fromStdString(name + "_" + _palette);
        // Slashes, spaces and other characters unfit for a file name collapse into one underscore
        // per run: "Card/collapsed demo_dark" becomes "Card_collapsed_demo_dark".
        file.replace(QRegularExpression("[^A-Za-z0-9_]+"), "_");
        // Saved before the check, so the picture exists for a failing window too.
        window->grab().save(artifacts() + "/" + file + ".png");
        const auto problems = check_fit(window, full);
        // An expectation, not an assertion: the test goes on and reports the remaining windows in
        // the same run.
        EXPECT_TRUE(problems.empty()) << describe(problems);
    }

    std::string _palette;
    TempHome _home;
};

// Gives each card new shared objects, so nothing carries over from one test to the next, and an
// `open_url` that does nothing, so no browser can start.
ui::FloatingWidgetOptions card_options(const std::filesystem::path& history, bool demo) {
    ui::FloatingWidgetOptions o;
    o.hotkey = "ctrl+shift+space";
    o.demo_mode = demo;
    o.history_file = history;
    o.config = std::make_shared<SharedConfig>();
    o.corrections = std::make_shared<SharedDictionary>();
    o.stats = std::make_shared<SharedStats>();
    o.open_url = [](const std::string&) {};
    return o;
}

// Takes one card through its states in sequence. The steps build on each other: the expanded and
// banner checks need the history added before them, and `toggle_expand` flips the current state,
// so adding or removing a call swaps expanded and collapsed for the steps that follow.
TEST_P(FitCheck, TheCardInEveryState) {
    ui::FloatingWidget card(card_options(_home.path() / "history.json", true));
    card.move(40, 40);
    check(&card, "Card/collapsed demo");

    card.set_state(State::transcribing);
    check(&card, "Card/transcribing demo");
    card.show_terminal_ack("In_Progress run-2025-03-10-abcdef · Brain");
    check(&card, "Card/acknowledgement demo");
    // A long message holding an address without spaces, which leaves a wrapping label few places
    // to break.
    card.set_state(State::failure, "Could not load the speech model: HTTP 404 from https://huggingface.co/Systran/"
                                   "faster-whisper-base/resolve/main/model.bin (the repository may be private)");
    check(&card, "Card/error");
    card.ack_timer().start(0); // the acknowledgement ends
    // The timer fires only while events are processed. The idle titles are checked after this
    // point, so the acknowledgement must be gone first.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !card.ack_active(); }, 2000));
    struct Idle {
        ui::IdleNote note;
        std::string sub_text;
        const char* title;
    };
    for (const Idle& idle : {Idle{ui::IdleNote::model_missing, pipeline::MODEL_MISSING_TEXT, "No model yet"},
                             Idle{ui::IdleNote::setting_up, app::App::SETUP_NOTE, "Setting up"}}) {
        // The note is set before the state, so that the idle state is entered with the note
        // already in place.
        card.set_idle_note(idle.note);
        card.set_state(State::idle, idle.sub_text);
        check(&card, std::string("Card/") + idle.title + " demo");
        // `check` accepts a label that shortens its own text; comparing the text itself catches a
        // shortened title.
        EXPECT_EQ(card.status_label()->text(), idle.title) << "shown whole, beside the badge";
    }
    card.set_idle_note(ui::IdleNote::ready);

    // The history part runs without demo mode, so the images show the card both with and without
    // it.
    card.set_demo_mode(false);
    card.set_state(State::idle);
    // One long, one very short and one middling transcript, to give the history rows different
    // widths.
    card.add_transcript("Schedule the design review for Thursday afternoon with the whole platform team and "
                        "send the agenda beforehand",
                        12.4);
    card.add_transcript("Short one", 0.8);
    card.add_transcript("Remember to send the quarterly numbers", 2.9);
    card.toggle_expand();
    check(&card, "Card/expanded with history");

    updater::UpdateInfo offer;
    // Two-digit parts make the version wider than a typical one.
    offer.latest_version = "10.12.3";
    offer.download_url = "https://example.test/download";
    card.show_update_banner(offer);
    check(&card, "Card/expanded with update banner");
    card.toggle_expand();
    check(&card, "Card/collapsed with update banner");

    card.show_menu(QPoint(60, 60));
    // Asserted because the pointer is dereferenced on the next line.
    ASSERT_NE(card.menu(), nullptr);
    check(card.menu(), "Card/menu");
    card.menu()->close();

    card.show_about();
    ASSERT_NE(card.about_box(), nullptr);
    check(card.about_box(), "Card/About");
    card.about_box()->close();

    // The callback does nothing, so the dialog can be shown with a word filled in without storing
    // a correction.
    ui::CorrectionDialog dialog(
        &card, [](const std::string&, const std::string&) {}, "cubernetes");
    check(&dialog, "Card/correction dialog");
}

// Opens the settings window on made-up but roomy data, checks each tab, then the provider variants
// of the cleanup tab and the two dialogs reached from buttons. The services are replaced before
// the window is built, because it receives them in its constructor.
TEST_P(FitCheck, EverySettingsTab) {
    auto config = std::make_shared<SharedConfig>();
    config->update([&](Config& c) {
        // Keeps the saved theme equal to the palette that `SetUp` applied.
        c.theme_mode = GetParam();
        // Matches the first device in the list below, so the lookup by id finds it.
        c.microphone_device_id = 3;
        c.microphone_device_name = "Built-in Audio Analog Stereo";
        c.terminal_integration_enabled = true;
    });
    auto corrections = std::make_shared<SharedDictionary>(
        Dictionary{{"teh", "the"},
                   {"kubernetes cluster configuration", "Kubernetes cluster configuration"},
                   {"recieve", "receive"}});
    // Large totals make the numbers wide: 754321.6 seconds is about 209 and a half hours.
    Stats s;
    s.session_transcriptions = 4;
    s.total_transcriptions = 123456;
    s.total_words = 2400000;
    s.total_audio_secs = 754321.6;
    s.daily_counts = {{"2025-03-10", 6}, {"2025-03-09", 3}};
    auto stats = std::make_shared<SharedStats>(s);
    ui::settings::SettingsServices services = ui::settings::SettingsServices::defaults();
    services.list_input_devices = [] {
        return std::vector<audio::InputDevice>{{3, "Built-in Audio Analog Stereo", "ALSA", 2, 48000.0, true},
                                               {5, "USB microphone", "ALSA", 1, 16000.0, false}};
    };
    // Captures `services` by reference and calls back into it, so `services` must outlive the
    // window. It does, being declared earlier in the same scope and therefore destroyed later.
    services.resolve_input_device = [&](std::optional<int> id, const std::string&) {
        auto devices = services.list_input_devices();
        for (const auto& d : devices) {
            if (id && d.id == *id) {
                return std::optional(d);
            }
        }
        return std::optional<audio::InputDevice>();
    };
    // One size counts as downloaded and the others as missing.
    services.model_is_cached = [](const std::string& size) { return size == "base"; };
    services.history_file = _home.path() / "history.json";
    // Answers at once with a fixed offer whose notes span two lines, so no network is needed.
    services.check_for_update = [] {
        return std::optional(updater::UpdateInfo{"0.4.0",
                                                 "Faster start-up and a new accent colour.\nThe settings window "
                                                 "now follows changes made on the card.",
                                                 "https://example.test", true});
    };
    services.open_url = [](const std::string&) {};
    // The longest words the General tab shows about the hotkey: push-to-talk
    // on a Sway desktop without the global shortcuts portal.
    const std::string notice = [] {
        ScopedEnv desktop("XDG_CURRENT_DESKTOP", "sway");
        return platform::wayland_hotkey_notice(platform::SessionKind::wayland_with_xwayland, "ctrl+shift+space",
                                               HotkeyMode::push_to_talk);
    }();
    services.hotkey_notice = [notice] { return std::string(notice); };
    // Written before the window exists, so the file is there whenever the window reads it.
    write_file_atomically(
        services.history_file,
        R"([{"text": "Schedule the design review for Thursday afternoon with the whole platform team", "timestamp": "2025-03-10T14:05:00", "word_count": 12, "duration_secs": 123.4},
            {"text": "Remember to send the quarterly numbers", "timestamp": "2025-03-10T11:42:10", "word_count": 6, "duration_secs": 2.9}])");
    // Declared before the settings window, so it is destroyed after it.
    QWidget parent(nullptr, Qt::Window | Qt::FramelessWindowHint);
    parent.resize(280, 80);
    parent.move(20, 20);
    ui::settings::SettingsWindow window(&parent, config, corrections, stats, {}, services);
    window.show();
    for (const QString& tab : ui::settings::SettingsWindow::TAB_NAMES) {
        window.tabs()->set(tab);
        check(&window, "Settings/" + tab.toStdString());
    }
    // The loop above ended on the last tab, so the cleanup tab has to be selected again before its
    // variants are checked.
    window.tabs()->set("AI Cleanup & Translate");
    auto* cleanup = window.page<ui::settings::CleanupPage>();
    for (const char* provider : {"Local server", "Custom", "OpenRouter"}) {
        // Each provider is checked on its own, under its own name, so the images do not overwrite
        // each other.
        cleanup->provider_dropdown()->choose(provider);
        check(&window, std::string("Settings/AI Cleanup & Translate (") + provider + ")");
    }
    cleanup->prompts_button()->click();
    // The dialog has to be on screen before it is measured, because hidden widgets are skipped.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(cleanup->prompts_dialog()));
    check(cleanup->prompts_dialog(), "Settings/prompts dialog");
    cleanup->prompts_dialog()->close();
    auto* about = window.page<ui::settings::AboutPage>();
    about->check_button()->click();
    // The dialog is not expected right after the click, so events are processed until it exists,
    // for at most ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return about->update_dialog() != nullptr; }, 10000));
    check(about->update_dialog(), "Settings/update dialog");
    about->update_dialog()->close();
}

// Two palettes and two tests make four runs per process, at the one scale factor the process was
// started with.
INSTANTIATE_TEST_SUITE_P(Palettes, FitCheck, ::testing::Values(ThemeMode::dark, ThemeMode::light));

} // namespace
} // namespace tessivo::test
