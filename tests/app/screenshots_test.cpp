// The floating widget and the first-run wizard on the X server in both
// palettes, saved as PNG artifacts for review; the card's colours are checked
// and the wizard's texts must fit their controls.
#include "core/errors.h"
#include "support/temp_home.h"
#include "ui/components/status_indicator.h"
#include "ui/components/theme.h"
#include "ui/components/waveform_display.h"
#include "ui/floating_widget.h"
#include "ui/transcript_panel.h"
#include "ui/update_banner.h"
#include "ui/wizard/first_run_wizard.h"
#include "ui/wizard/model_page.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <fstream>
#include <thread>

namespace tessivo::ui {
namespace {

// The card in every state, frozen: its animations are stepped by hand from
// the same speech levels and its history has fixed times, so every run gives
// the same pixels. The status dot and the card's own colours are checked.
TEST(WidgetScreenshots, EveryStateBothPalettes) {
    // The test fails, rather than skips, when the variable is unset. The directory itself need not
    // exist, as mkpath() creates it with its parents.
    const char* dir = std::getenv("TESSIVO_APP_ARTIFACTS");
    ASSERT_NE(dir, nullptr);
    QDir().mkpath(dir);
    for (const ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        SCOPED_TRACE(std::string(to_string(mode)));
        test::TempHome home;
        // Mode and accent are global and outlive the widget. The last steps of a pass change both,
        // so each pass sets them again before it builds its card; otherwise the light pass would
        // start with the accent left by "accent_changed".
        theme::set_mode(mode);
        theme::set_accent("#a855f7");
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the widget is given its path.
        std::ofstream(home.path() / "history.json") << R"([
  {"text": "Schedule a meeting with the team for Thursday at 3 PM.", "timestamp": "2026-03-02T09:41:12",
   "word_count": 11, "duration_secs": 3.1},
  {"text": "Send an email to John about the Q3 report.", "timestamp": "2026-03-02T09:37:55",
   "word_count": 9, "duration_secs": 2.4}
])";
        // Declared before the widget because the amplitude callback holds it by reference: the
        // widget is destroyed first and can't call into a dead queue.
        std::deque<AmplitudeItem> levels;
        FloatingWidgetOptions o;
        o.position = {40, 40};
        o.config = std::make_shared<SharedConfig>();
        o.hotkey = "ctrl+shift+space";
        o.demo_mode = true;
        o.history_file = home.path() / "history.json";
        // Hands out one item per call in the order pushed; false means nothing is waiting and
        // leaves `item` untouched.
        o.amplitude_queue = [&](AmplitudeItem& item) {
            if (levels.empty()) {
                return false;
            }
            item = levels.front();
            levels.pop_front();
            return true;
        };
        FloatingWidget w(std::move(o));
        // With both frame timers stopped, the animations advance by the draw_frame() calls below
        // and not by elapsed time, which would vary from run to run.
        w.indicator()->frame_timer().stop();
        w.waveform()->frame_timer().stop();
        // The history arrives some time after construction. Without this wait the expanded
        // pictures could be taken before the entries are there.
        ASSERT_TRUE(QTest::qWaitFor([&] { return w.panel()->history_loaded(); }, 5000));
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));

        // One picture: the action that leads to it and the card size expected afterwards.
        struct Step {
            const char* name;
            std::function<void()> act;
            QSize size;
        };
        const updater::UpdateInfo offer{"0.4.0", "", "https://example.invalid/get", false};
        // The steps build on each other and can't be reordered freely: each acts on the card as
        // the previous one left it. The banner adds 28 px to either height, 280 to 308 expanded
        // and 80 to 108 collapsed, and it stays for all later steps.
        const std::vector<Step> steps{
            {"idle", [] {}, {280, 80}},
            {"recording", [&] { w.set_state(State::recording); }, {280, 80}},
            {"transcribing", [&] { w.set_state(State::transcribing); }, {280, 80}},
            {"cleaning", [&] { w.set_state(State::cleaning); }, {280, 80}},
            {"done", [&] { w.set_state(State::done); }, {280, 80}},
            {"error", [&] { w.set_state(State::failure, "Microphone not available"); }, {280, 80}},
            {"sub_text", [&] { w.set_state(State::idle, "Too short — try again"); }, {280, 80}},
            {"acknowledgement", [&] { w.show_terminal_ack("Sent to the terminal"); }, {280, 80}},
            {"no_demo",
             [&] {
                 // The acknowledgement from the previous step is still up. Restarting its timer at
                 // 0 ms ends it on the next turn of the event loop instead of after its normal
                 // time, and the idle state is set only once it has gone.
                 w.ack_timer().start(0);
                 ASSERT_TRUE(QTest::qWaitFor([&] { return !w.ack_active(); }, 2000));
                 w.set_demo_mode(false);
                 w.set_state(State::idle);
             },
             {280, 80}},
            {"expanded_history", [&] { w.toggle_expand(); }, {280, 280}},
            {"expanded_banner", [&] { w.show_update_banner(offer); }, {280, 308}},
            {"collapsed_banner", [&] { w.toggle_expand(); }, {280, 108}},
            {"accent_changed",
             [&] {
                 theme::set_accent("#06b6d4");
                 w.apply_accent();
             },
             {280, 108}},
            {"theme_switched", [&] { w.toggle_theme(); }, {280, 108}},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            step.act();
            // Forty frames give the dot time to ease close to its state's colour before it is
            // compared.
            for (int frame = 0; frame < 40; ++frame) {
                BandFrame bands{};
                for (int i = 0; i < N_BARS; ++i) {
                    // A fixed formula in place of sound: levels fall off towards the higher bars
                    // and ripple from frame to frame. The sine term keeps the second factor
                    // between 0.2 and 2.2, so no level is negative; bar 0 in frame 0 gets 1 * 1.2
                    // = 1.2.
                    bands[i] = static_cast<float>(std::exp(-0.12 * i) * (1.2 + std::sin(i * 0.7 + frame * 0.9)));
                }
                levels.push_back({false, bands});
                w.waveform()->draw_frame();
                w.indicator()->draw_frame();
            }
            // Runs the event loop so that pending resizes and repaints are done before the size is
            // read and the card grabbed.
            QTest::qWait(120);
            EXPECT_EQ(w.size(), step.size);
            const QImage image = w.grab().toImage();
            // The name carries the mode the pass began with, so "theme_switched" is filed under
            // that mode although the picture is taken after the toggle.
            const QString file =
                QString("%1/widget_%2_%3.png").arg(dir, QString::fromUtf8(to_string(mode).data()), step.name);
            EXPECT_TRUE(image.save(file)) << file.toStdString();
            // The colour at `at` in `part` against a theme colour (the dot eases towards its colour).
            const auto expect_colour = [&](QWidget* part, QPoint at, std::string_view wanted, const char* what) {
                // `at` is relative to `part` and is mapped to the card, whose grab is `image`.
                // This takes one image pixel per widget unit, so the test needs a display scale of
                // 1.
                const QColor seen = image.pixelColor(part->mapTo(&w, at));
                const QColor want = theme::qcolor(wanted);
                // The three channel differences are added up: 4 off in each makes 12 and passes,
                // 13 off in a single channel fails.
                EXPECT_LE(std::abs(seen.red() - want.red()) + std::abs(seen.green() - want.green()) +
                              std::abs(seen.blue() - want.blue()),
                          12)
                    << what << ": " << seen.name().toStdString() << " != " << wanted;
            };
            // The expected colour follows the state the card reports, not the step's name, so
            // steps that set no state are checked against the last one set.
            if (w.last_state() != State::recording) {
                const int centre = StatusIndicator::SIZE / 2;
                expect_colour(w.indicator(), {centre, centre}, state_color(w.last_state()), "the dot");
            }
            // The indicator's corner lies outside the dot, so the card's background shows there.
            // The theme colours are read at this moment and therefore follow the accent and
            // palette changes made by the steps.
            expect_colour(w.indicator(), {1, 1}, theme::bg(), "the card");
            expect_colour(w.title_strip(), {w.title_strip()->width() / 2, 2}, theme::surface(), "the title strip");
            if (w.banner()) {
                expect_colour(w.banner(), {w.banner()->width() - 40, 3}, theme::accent(), "the banner");
            }
        }

        // The About box wears the palette (after the switches above), not the toolkit's own scheme.
        w.show_about();
        QMessageBox* about = w.about_box();
        ASSERT_NE(about, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
        QTest::qWait(120);
        const QImage shot = about->grab().toImage();
        EXPECT_TRUE(shot.save(QString("%1/about_box_%2.png").arg(dir, QString::fromUtf8(to_string(mode).data()))));
        // Near the bottom left corner, clear of text and buttons. The comparison is of "#rrggbb"
        // strings and allows no tolerance, unlike the card's colours.
        EXPECT_EQ(shot.pixelColor(2, shot.height() - 3).name().toStdString(), theme::bg());
        about->close();
    }
}

// Texts that do not fit their control on screen: a label without word wrap
// wider than its room, a button whose text is wider than its inside.
std::vector<std::string> clipped_texts(QWidget& root) {
    std::vector<std::string> out;
    for (auto* l : root.findChildren<QLabel*>()) {
        // Hidden labels are skipped, so a wizard page is covered only while it is showing; call
        // this once per step.
        if (!l->isVisible() || l->wordWrap() || l->text().isEmpty()) {
            continue;
        }
        for (const QString& line : l->text().split('\n')) {
            if (l->fontMetrics().horizontalAdvance(line) > l->contentsRect().width()) {
                out.push_back("label '" + line.toStdString() + "'");
            }
        }
    }
    for (auto* b : root.findChildren<QPushButton*>()) {
        if (!b->isVisible()) {
            continue;
        }
        QString text = b->text();
        // Reduces the text to what is drawn: a single & only marks the shortcut key, while &&
        // stands for a real one. The placeholder protects the pair from the removal, so "A && &B"
        // becomes "A & B".
        text.replace("&&", "\x01").remove('&').replace("\x01", "&");
        // Keeps 12 px for the button's edges: in a button 100 px wide, a text of 88 px fits and
        // one of 89 px is reported.
        if (b->fontMetrics().horizontalAdvance(text) + 12 > b->width()) {
            out.push_back("button '" + text.toStdString() + "'");
        }
    }
    return out;
}

// How far the button's strongest pixel (outline or text) stands out from its fill.
int prominence(QPushButton& button) {
    QTest::qWait(50);
    const QImage image = button.grab().toImage();
    // Takes the pixel 6 px in from the left at half height as the fill, so that spot must be free
    // of outline and text.
    const int fill = qGray(image.pixel(6, image.height() / 2));
    int most = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // The absolute difference counts lighter and darker pixels alike, which lets the same
            // measure serve both palettes.
            most = std::max(most, std::abs(qGray(image.pixel(x, y)) - fill));
        }
    }
    return most;
}

TEST(WizardScreenshots, EveryStepBothPalettesAndTextsFit) {
    const char* dir = std::getenv("TESSIVO_APP_ARTIFACTS");
    const char* model = std::getenv("TESSIVO_TEST_MODEL_DIR");
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(model, nullptr);
    QDir().mkpath(dir);
    for (const ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
        SCOPED_TRACE(std::string(to_string(mode)));
        test::TempHome home;
        theme::set_mode(mode);
        theme::set_accent("#a855f7");
        FirstRunServices s;
        s.list_input_devices = [] {
            return std::vector<audio::InputDevice>{{1, "Built-in Audio Analog Stereo", "ALSA", 2, 48000, true},
                                                   {2, "USB microphone", "ALSA", 1, 48000, false}};
        };
        // Answers at once with a fixed result, so the microphone step needs no sound hardware and
        // shows the same message each run.
        s.record_test_clip = [](std::optional<int>, double, const std::function<void(float)>&) {
            return audio::MicTestResult{true, 0.2f, 0.05f, "Microphone is working."};
        };
        // Only "base" counts as present. That makes "small.en" take the download path below, while
        // "base" later goes straight on.
        s.model_is_cached = [](const std::string& key) { return key == "base"; };
        s.offline_model_dir = std::optional<std::filesystem::path>(model);
        // Reports 12 of 145 MiB, about 8 %, and then holds there until cancelled, so the download
        // page stands still for its picture. It blocks its thread, so the wizard has to call it
        // off the UI thread for the test to reach cancel_download().
        s.prepare_model = [](const std::string&, const recognition::DownloadProgress& progress,
                             const recognition::CancelCheck& cancelled) {
            progress(12 << 20, 145 << 20);
            while (!cancelled()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            throw DownloadCancelled("cancelled");
        };
        QPointer<FirstRunWizard> wizard = new FirstRunWizard(
            nullptr, [](const FirstRunResult&) {}, s);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(wizard));
        // Dereferences the wizard, so it may be used only before finish().
        auto save = [&](const std::string& name) {
            QTest::qWait(150);
            const auto clipped = clipped_texts(*wizard);
            EXPECT_TRUE(clipped.empty()) << name << ": " << testing::PrintToString(clipped);
            const QString file = QString("%1/wizard_%2_%3.png")
                                     .arg(dir, QString::fromUtf8(to_string(mode).data()), QString::fromStdString(name));
            EXPECT_TRUE(wizard->grab().save(file)) << file.toStdString();
        };
        save("1_welcome");
        // A disabled button stands out less than an enabled one: "Back" before and after the first step.
        const int disabled_back = prominence(*wizard->back_button());
        wizard->go_next();
        ASSERT_TRUE(wizard->back_button()->isEnabled());
        EXPECT_LT(disabled_back, prominence(*wizard->back_button()));
        wizard->test_microphone();
        EXPECT_TRUE(QTest::qWaitFor([&] { return wizard->test_button()->isEnabled(); }, 3000));
        save("2_microphone");
        {
            // The drop-down's arrow is a downward triangle, as drawn on the X server.
            const QImage image = wizard->mic_combo()->grab().toImage();
            // White on the accent-coloured button (whose green is low), inside its edges.
            auto white_run = [&](int y) {
                // Counts white pixels among the 16 columns that end 3 px short of the right edge.
                // The accent's green is 0x55 = 85, well under 200, so the button's own colour is
                // not counted.
                int n = 0;
                for (int x = image.width() - 19; x < image.width() - 3; ++x) {
                    n += image.pixelColor(x, y).green() > 200 ? 1 : 0;
                }
                return n;
            };
            std::vector<int> rows; // widths of the white rows, top to bottom
            for (int y = 3; y < image.height() - 3; ++y) {
                if (const int n = white_run(y); n > 0) {
                    rows.push_back(n);
                }
            }
            ASSERT_FALSE(rows.empty()) << "no arrow drawn";
            EXPECT_GE(rows.front(), 6) << "a wide top";
            EXPECT_LE(rows.back(), 3) << "narrowing to a point";
            // Read from the bottom up, the widths must never shrink: 8, 6, 6, 2 from the top
            // passes, 8, 5, 7, 2 fails.
            EXPECT_TRUE(std::is_sorted(rows.rbegin(), rows.rend())) << testing::PrintToString(rows);
        }
        wizard->go_next();
        save("3_model");
        wizard->select_model("small.en");
        wizard->go_next();
        // The bar leaves zero only after the stub's progress report has reached the page, so the
        // picture shows a download under way.
        EXPECT_TRUE(QTest::qWaitFor([&] { return wizard->progress_bar()->value() > 0; }, 3000));
        save("4_model_downloading");
        wizard->cancel_download();
        // "Next" comes back once the cancelled download has wound up; only then can another model
        // be chosen and the wizard moved on.
        EXPECT_TRUE(QTest::qWaitFor([&] { return wizard->next_button()->isEnabled(); }, 3000));
        wizard->select_model("base");
        wizard->go_next();
        // The dictation state and the transcript are handed to the wizard directly, so the last
        // page is pictured without recording or recognising anything.
        wizard->show_dictation_state(State::recording, "");
        save("5_finish_listening");
        wizard->show_transcript("Hello from my first dictation.");
        save("6_finish_words");
        wizard->finish();
        // Lets events queued by finish() run while this pass's temporary home and theme are still
        // in place.
        QApplication::processEvents();
    }
}

} // namespace
} // namespace tessivo::ui
