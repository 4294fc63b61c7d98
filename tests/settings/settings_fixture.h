#pragma once

#include "support/temp_home.h"
#include "ui/components/theme.h"
#include "ui/settings/settings_window.h"
#include "ui/settings/tab_strip.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tessivo::test {

// A dialog the window asked for, with its answer.
struct DialogCall {
    std::string kind, title, text;
};

// A settings window over a stand-in widget, with its services replaced by
// recorders: dialogs, file choosers and the audio devices are answered by the
// test; stores write into a temporary home.
class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ui::theme::set_mode("dark");
        ui::theme::set_accent("#a855f7");
        services = ui::settings::SettingsServices::defaults();
        services.list_input_devices = [this] { return devices; };
        services.resolve_input_device = [this](std::optional<int> id, const std::string& name) {
            for (const auto& d : devices) {
                if (id && d.id == *id) {
                    return std::optional(d);
                }
            }
            for (const auto& d : devices) {
                if (!name.empty() && d.name == name) {
                    return std::optional(d);
                }
            }
            return std::optional<audio::InputDevice>();
        };
        services.model_is_cached = [this](const std::string& size) { return cached.count(size) > 0; };
        services.packaged = false;
        services.platform = "linux";
        services.history_file = home.path() / "history.json";
        services.today = [] {
            return std::chrono::year_month_day{std::chrono::year(2025), std::chrono::month(3), std::chrono::day(10)};
        };
        services.open_url = [this](const std::string& url) { opened.push_back(url); };
        services.check_for_update = [] { return std::optional<updater::UpdateInfo>(); };
        services.ask_yes_no = [this](QWidget*, const QString& title, const QString& text) {
            dialogs.push_back({"ask", title.toStdString(), text.toStdString()});
            return answer_yes;
        };
        services.message = [this](QWidget*, const QString& kind, const QString& title, const QString& text) {
            dialogs.push_back({kind.toStdString(), title.toStdString(), text.toStdString()});
        };
        services.open_file = [this](QWidget*, const QString& title) {
            dialogs.push_back({"open", title.toStdString(), ""});
            return chosen_file;
        };
        services.save_file = [this](QWidget*, const QString& title, const QString& ext) {
            dialogs.push_back({"save", title.toStdString(), ext.toStdString()});
            return chosen_file;
        };
        live_config = std::make_shared<SharedConfig>();
        live_corrections = std::make_shared<SharedCorrections>();
        live_stats = std::make_shared<SharedStats>();
    }

    void TearDown() override {
        window.reset();
        parent.reset();
        ui::theme::set_mode("dark");
        ui::theme::set_accent("#a855f7");
    }

    // Builds the window; `with_stats` false passes no statistics record.
    ui::settings::SettingsWindow& open(bool with_stats = true) {
        window.reset(); // before its parent, which would delete it too
        parent = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
        parent->resize(280, 80);
        parent->move(100, 20);
        window = std::make_unique<ui::settings::SettingsWindow>(
            parent.get(), live_config, live_corrections, with_stats ? live_stats : nullptr,
            [this](const Config& cfg, const Corrections& corrections) {
                saves.push_back(cfg);
                saved_corrections = corrections;
            },
            services);
        return *window;
    }

    template <class Page> Page& page() {
        auto* p = window->page<Page>();
        EXPECT_NE(p, nullptr);
        return *p;
    }

    // Lets queued hand-offs from worker threads run until `done` holds.
    template <class F> bool wait_for(F done, int ms = 20000) { return QTest::qWaitFor(done, ms); }

    TempHome home;
    ui::settings::SettingsServices services;
    std::shared_ptr<SharedConfig> live_config;
    std::shared_ptr<SharedCorrections> live_corrections;
    std::shared_ptr<SharedStats> live_stats;
    std::vector<audio::InputDevice> devices;
    std::set<std::string> cached;
    std::vector<Config> saves;
    Corrections saved_corrections;
    std::vector<DialogCall> dialogs;
    std::vector<std::string> opened;
    bool answer_yes = true;
    std::optional<std::filesystem::path> chosen_file;
    std::unique_ptr<QWidget> parent;
    std::unique_ptr<ui::settings::SettingsWindow> window;
};

} // namespace tessivo::test
