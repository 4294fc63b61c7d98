// Edits made outside the settings window while it is open (the card's theme
// button, a correction added from the history, a dismissed update, the
// watchdog's switch to the CPU) survive a later save from the window, in the
// files and on screen. Real controller, widget and settings window; only the
// platform objects and the recogniser are stand-ins.
#include "app/app.h"
#include "core/dictionary.h"
#include "support/quiet_app_services.h"
#include "support/temp_home.h"
#include "ui/components/theme.h"
#include "ui/floating_widget.h"
#include "ui/settings/dictionary_page.h"
#include "ui/settings/general_page.h"
#include "ui/settings/settings_window.h"
#include "ui/settings/tab_strip.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tessivo::app {
namespace {

nlohmann::json read_json(const std::filesystem::path& p) {
    std::ifstream in(p);
    return nlohmann::json::parse(in);
}

struct LiveEdits : ::testing::Test {
    test::TempHome home;
    std::unique_ptr<App> app;

    void SetUp() override {
        dictionary::save(Dictionary{{"teh", "the"}, {"recieve", "receive"}});
        Config cfg;
        cfg.theme_mode = ThemeMode::dark;
        app = std::make_unique<App>(cfg, test::quiet_app_services(home.path() / "history.json"));
        app->start();
        widget().apply_theme(ThemeMode::dark);
        widget().open_settings();
        ASSERT_NE(settings(), nullptr);
    }
    void TearDown() override {
        app.reset();
        QApplication::processEvents();
        ui::theme::set_mode(ThemeMode::dark);
        ui::theme::set_accent("#a855f7");
    }

    ui::FloatingWidget& widget() { return *app->widget(); }
    ui::settings::SettingsWindow* settings() { return widget().settings_window(); }
    // The pages are rebuilt when an outside change arrives: look them up each time.
    ui::settings::GeneralPage& general() { return *settings()->page<ui::settings::GeneralPage>(); }
    ui::settings::DictionaryPage& dictionary_tab() { return *settings()->page<ui::settings::DictionaryPage>(); }
    nlohmann::json config_file() { return read_json(config_path()); }
    std::vector<std::string> dictionary_rows() {
        std::vector<std::string> rows;
        auto& page = dictionary_tab();
        for (int r = 1; r <= page.shown_rows(); ++r) {
            rows.push_back(page.row_text(r, 0).toStdString() + "→" + page.row_text(r, 1).toStdString());
        }
        return rows;
    }
};

TEST_F(LiveEdits, AThemeSwitchedOnTheCardSurvivesASaveInSettings) {
    settings()->tabs()->set("History");
    widget().theme_button()->click();
    QApplication::processEvents();
    EXPECT_FALSE(ui::theme::is_dark());
    EXPECT_EQ(config_file()["theme_mode"], "light");
    EXPECT_EQ(general().theme_buttons()->get(), "Light"); // the tab shows what the card did
    EXPECT_EQ(settings()->tabs()->get(), "History");      // and the window stays where the user was

    general().auto_inject_switch()->click(); // an unrelated switch in Settings
    QApplication::processEvents();
    const auto saved = config_file();
    EXPECT_EQ(saved["theme_mode"], "light");
    EXPECT_EQ(saved["auto_inject"], false);
    EXPECT_FALSE(ui::theme::is_dark());
    EXPECT_EQ(general().theme_buttons()->get(), "Light");
    EXPECT_EQ(widget().theme_button()->text(), "🌙");
}

TEST_F(LiveEdits, ACorrectionAddedFromTheCardSurvivesADeletionInSettings) {
    // The card's correction dialog hands its pair to the controller.
    app->on_add_correction("cubernetes", "Kubernetes");
    QApplication::processEvents();
    EXPECT_EQ(dictionary_rows(), (std::vector<std::string>{"cubernetes→Kubernetes", "recieve→receive", "teh→the"}));

    dictionary_tab().dict_delete("teh");
    QApplication::processEvents();
    EXPECT_EQ(dictionary::load(), (Dictionary{{"recieve", "receive"}, {"cubernetes", "Kubernetes"}}));
    EXPECT_EQ(app->corrections()->snapshot(), dictionary::load());
    EXPECT_EQ(dictionary_rows(), (std::vector<std::string>{"cubernetes→Kubernetes", "recieve→receive"}));
}

TEST_F(LiveEdits, ADismissedUpdateAndTheWatchdogsCpuSwitchSurviveASaveInSettings) {
    updater::UpdateInfo offer;
    offer.latest_version = "9.9.9";
    offer.download_url = "https://example.invalid/download";
    widget().show_update_banner(offer);
    widget().dismiss_update_banner();
    // The watchdog writes the device from its own thread.
    std::thread watchdog([config = app->config()] {
        config->update([](Config& c) {
            c.device = ComputeDevice::cpu;
            c.gpu_accel_enabled = false;
        });
    });
    watchdog.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings()->config().device == ComputeDevice::cpu; }, 2000));

    general().demo_switch()->click();
    QApplication::processEvents();
    const auto saved = config_file();
    EXPECT_EQ(saved["dismissed_update_version"], "9.9.9");
    EXPECT_EQ(saved["device"], "cpu");
    EXPECT_EQ(saved["demo_mode"], true);
}

} // namespace
} // namespace tessivo::app
