// Every tab of the settings window in both palettes on a real X server, saved
// as PNG files (TESSIVO_SETTINGS_ARTIFACTS) for review; a few pixels are
// checked so that a blank or wrongly coloured window fails.
#include "core/file_io.h"
#include "settings_fixture.h"
#include "ui/settings/about_page.h"
#include "ui/settings/cleanup_page.h"
#include "ui/settings/tab_strip.h"

#include <QDir>
#include <QRegularExpression>
#include <QScreen>

namespace tessivo::test {
namespace {

// Compares red, green and blue one by one and ignores alpha. The tolerance is inclusive: with 6, a
// red of 168 matches 174 but not 175.
bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SettingsScreenshots : public SettingsFixture, public ::testing::WithParamInterface<ThemeMode> {};

TEST_P(SettingsScreenshots, EveryTab) {
    const std::string palette(to_string(GetParam()));
    // Comes before open() and before bg() is read, so the window and the expected colours use the
    // same palette. The fixture's TearDown puts dark back.
    ui::theme::set_mode(GetParam());
    const QString dir = qEnvironmentVariable("TESSIVO_SETTINGS_ARTIFACTS", QDir::tempPath() + "/tessivo-settings");
    QDir().mkpath(dir);
    // Id 3 is the microphone selected in the config below, so the device lookup finds it by id.
    _devices = {{3, "USB Microphone", "ALSA", 1, 48000.0, true}, {5, "Headset", "ALSA", 1, 16000.0, false}};
    _cached = {"base"};
    _live_config->update([&](Config& c) {
        c.theme_mode = GetParam();
        c.microphone_device_id = 3;
        c.microphone_device_name = "USB Microphone";
    });
    _live_corrections->replace(Dictionary{{"teh", "the"}, {"kubernetes", "Kubernetes"}, {"recieve", "receive"}});
    Stats s;
    s.session_transcriptions = 4;
    s.total_transcriptions = 120;
    s.total_words = 2400;
    s.total_audio_secs = 754.6;
    // The fixture's clock says 10 March 2025, so these four days all fall in a seven-day range, 4
    // to 10 March, and the chart has bars to show.
    s.daily_counts = {{"2025-03-10", 6}, {"2025-03-09", 3}, {"2025-03-07", 9}, {"2025-03-05", 1}};
    _live_stats->replace(s);
    // The services, stores and history file are all prepared before open(), which builds the
    // window from them.
    write_file_atomically(
        _services.history_file,
        R"([{"text": "Schedule the design review for Thursday afternoon", "timestamp": "2025-03-10T14:05:00", "word_count": 8, "duration_secs": 3.4},
                              {"text": "Remember to send the quarterly numbers", "timestamp": "2025-03-10T11:42:10", "word_count": 6, "duration_secs": 2.9}])");
    _services.asset_dirs = {std::filesystem::path(qEnvironmentVariable("TESSIVO_SOURCE_DIR").toStdString()) / "assets"};
    // Answers the update check at the end of the test with a fixed result, without asking a
    // server.
    _services.check_for_update = [] {
        return std::optional(
            updater::UpdateInfo{"0.4.0", "Faster start-up and a new accent.", "https://example.test", true});
    };
    open();
    _window->move(40, 10);
    _window->show();
    // grabWindow reads pixels from the screen, so the window has to be exposed before the first
    // picture is taken.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(_window.get()));
    const QColor bg = ui::theme::qcolor(ui::theme::bg());
    for (const QString& tab : ui::settings::SettingsWindow::TAB_NAMES) {
        _window->tabs()->set(tab);
        // Runs the event loop for a moment so that the newly chosen tab is laid out and painted
        // before the grab.
        QTest::qWait(120);
        const QImage shot = _window->screen()->grabWindow(_window->winId()).toImage();
        // The fixed sample points below depend on this size; on a scaled screen the picture would
        // be larger than the widget coordinates used for the tab button.
        ASSERT_EQ(shot.size(), QSize(420, 740));
        QString name = tab.toLower();
        // A run of other characters becomes one underscore: "AI Cleanup & Translate" gives
        // "ai_cleanup_translate".
        name.replace(QRegularExpression("[^a-z]+"), "_");
        ASSERT_TRUE(shot.save(dir + "/" + name + "_" + QString::fromStdString(palette) + ".png"));
        EXPECT_TRUE(near(shot.pixelColor(2, 730), bg)) << tab.toStdString();                  // the window's margin
        EXPECT_TRUE(near(shot.pixelColor(200, 10), ui::theme::qcolor(ui::theme::surface()))); // the title bar
        // Samples the middle of the button 4 pixels below its top edge, mapped to window
        // coordinates to match the grabbed picture. The expected purple is the accent set in the
        // fixture's SetUp.
        const QPoint in_button =
            _window->tabs()->button(tab)->mapTo(_window.get(), QPoint(_window->tabs()->button(tab)->width() / 2, 4));
        EXPECT_TRUE(near(shot.pixelColor(in_button), QColor("#a855f7")))
            << tab.toStdString() << " " << shot.pixelColor(in_button).name().toStdString(); // the current tab's button
    }
    // The cleanup tab with a local server (its time-out row shown) and the prompt editor.
    _window->tabs()->set("AI Cleanup & Translate");
    auto* cleanup = _window->page<ui::settings::CleanupPage>();
    cleanup->provider_dropdown()->choose("Local server");
    QTest::qWait(120);
    ASSERT_TRUE(_window->screen()
                    ->grabWindow(_window->winId())
                    .toImage()
                    .save(dir + "/ai_cleanup_local_" + QString::fromStdString(palette) + ".png"));
    cleanup->prompts_button()->click();
    // The dialog is a window of its own, so it needs its own wait and is grabbed by its own id.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(cleanup->prompts_dialog()));
    QTest::qWait(120);
    ASSERT_TRUE(_window->screen()
                    ->grabWindow(cleanup->prompts_dialog()->winId())
                    .toImage()
                    .save(dir + "/prompts_dialog_" + QString::fromStdString(palette) + ".png"));
    cleanup->prompts_dialog()->close();

    auto* about = _window->page<ui::settings::AboutPage>();
    about->check_button()->click();
    // The update dialog need not exist when click() returns; the wait keeps events running until
    // the pointer is set, for at most ten seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return about->update_dialog() != nullptr; }, 10000));
    QTest::qWait(200);
    const QImage dialog = _window->screen()->grabWindow(about->update_dialog()->winId()).toImage();
    ASSERT_TRUE(dialog.save(dir + "/update_dialog_" + QString::fromStdString(palette) + ".png"));
    about->update_dialog()->close();
}

// Runs the test once per palette. The palette name is part of each file name, so the second run
// does not overwrite the pictures of the first.
INSTANTIATE_TEST_SUITE_P(Palettes, SettingsScreenshots, ::testing::Values(ThemeMode::dark, ThemeMode::light));

} // namespace
} // namespace tessivo::test
