/*
 * Builds a settings window whose contacts with the outside are lambdas reading and writing the
 * fixture's own members. SetUp fills the services and creates empty shared stores; a test then
 * changes members or stores and calls open(), which hands them to the window. After that, tests
 * set the answers in _devices, _cached, _answer_yes and _chosen_file, and read what happened from
 * _dialogs, _opened and _saves. Theme mode and accent are global, so they are set before and
 * restored after every test.
 */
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
    // For "ask" and message entries, text is the message shown; for "save" it holds the file
    // extension and for "open" it is empty.
    std::string kind, title, text;
};

// A settings window over a stand-in widget, with its services replaced by
// recorders: dialogs, file choosers and the audio devices are answered by the
// test; stores write into a temporary home.
class SettingsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ui::theme::set_mode(ThemeMode::dark);
        ui::theme::set_accent("#a855f7");
        // Starts from the defaults, so a service not replaced below keeps its normal behaviour.
        _services = ui::settings::SettingsServices::defaults();
        // The lambda reads _devices when it is called, so a test can change the list even after
        // open().
        _services.list_input_devices = [this] { return _devices; };
        _services.resolve_input_device = [this](std::optional<int> id, const std::string& name) {
            // The id is tried on the whole list before the name is looked at. With id 9 unknown
            // and the name "Headset", the headset is found by name; an empty name matches nothing,
            // and with no match the result is an empty optional.
            for (const auto& d : _devices) {
                if (id && d.id == *id) {
                    return std::optional(d);
                }
            }
            for (const auto& d : _devices) {
                if (!name.empty() && d.name == name) {
                    return std::optional(d);
                }
            }
            return std::optional<audio::InputDevice>();
        };
        _services.model_is_cached = [this](const std::string& size) { return _cached.count(size) > 0; };
        _services.packaged = false;
        _services.platform = Os::linux_os;
        _services.history_file = _home.path() / "history.json";
        // A fixed day keeps chart ranges and date labels the same whenever the tests run.
        _services.today = [] {
            return std::chrono::year_month_day{std::chrono::year(2025), std::chrono::month(3), std::chrono::day(10)};
        };
        _services.open_url = [this](const std::string& url) { _opened.push_back(url); };
        _services.check_for_update = [] { return std::optional<updater::UpdateInfo>(); };
        _services.ask_yes_no = [this](QWidget*, const QString& title, const QString& text) {
            _dialogs.push_back({"ask", title.toStdString(), text.toStdString()});
            return _answer_yes;
        };
        _services.message = [this](QWidget*, const QString& kind, const QString& title, const QString& text) {
            _dialogs.push_back({kind.toStdString(), title.toStdString(), text.toStdString()});
        };
        // An empty _chosen_file stands for a cancelled file dialog; the request is recorded either
        // way.
        _services.open_file = [this](QWidget*, const QString& title) {
            _dialogs.push_back({"open", title.toStdString(), ""});
            return _chosen_file;
        };
        _services.save_file = [this](QWidget*, const QString& title, const QString& ext) {
            _dialogs.push_back({"save", title.toStdString(), ext.toStdString()});
            return _chosen_file;
        };
        _live_config = std::make_shared<SharedConfig>();
        _live_corrections = std::make_shared<SharedDictionary>();
        _live_stats = std::make_shared<SharedStats>();
    }

    void TearDown() override {
        // The window is a child of _parent, so it must go first; otherwise the parent would delete
        // an object that the unique_ptr still owns.
        _window.reset();
        _parent.reset();
        ui::theme::set_mode(ThemeMode::dark);
        ui::theme::set_accent("#a855f7");
    }

    // Builds the window; `with_stats` false passes no statistics record.
    ui::settings::SettingsWindow& open(bool with_stats = true) {
        _window.reset(); // before its parent, which would delete it too
        _parent = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::FramelessWindowHint);
        _parent->resize(280, 80);
        _parent->move(100, 20);
        _window = std::make_unique<ui::settings::SettingsWindow>(
            _parent.get(), _live_config, _live_corrections, with_stats ? _live_stats : nullptr,
            [this](const Config& cfg, const Dictionary& corrections) {
                // Every save is appended, while only the latest corrections are kept.
                _saves.push_back(cfg);
                _saved_corrections = corrections;
            },
            _services);
        return *_window;
    }

    // Needs open() first, since it looks the page up in _window.
    template <class Page> Page& page() {
        auto* p = _window->page<Page>();
        EXPECT_NE(p, nullptr);
        return *p;
    }

    // Lets queued hand-offs from worker threads run until `done` holds.
    template <class F> bool wait_for(F done, int ms = 20000) { return QTest::qWaitFor(done, ms); }

    // Declared first, so it is destroyed last, after the stores and windows that may use its
    // directory.
    TempHome _home;
    ui::settings::SettingsServices _services;
    std::shared_ptr<SharedConfig> _live_config;
    std::shared_ptr<SharedDictionary> _live_corrections;
    std::shared_ptr<SharedStats> _live_stats;
    std::vector<audio::InputDevice> _devices;
    std::set<std::string> _cached;
    std::vector<Config> _saves;
    Dictionary _saved_corrections;
    std::vector<DialogCall> _dialogs;
    std::vector<std::string> _opened;
    bool _answer_yes = true;
    std::optional<std::filesystem::path> _chosen_file;
    std::unique_ptr<QWidget> _parent;
    std::unique_ptr<ui::settings::SettingsWindow> _window;
};

} // namespace tessivo::test
