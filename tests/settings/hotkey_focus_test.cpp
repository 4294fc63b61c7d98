// The global hotkey while the settings window has the keyboard focus on a real
// X server: none of the combination's key events reaches the window (a Space
// would toggle the focused switch), in toggle and in push-to-talk mode.
#include "platform/factory.h"
#include "settings_fixture.h"
#include "support/process.h"
#include "ui/settings/controls.h"
#include "ui/settings/general_page.h"

#include <QKeyEvent>

#include <atomic>
#include <mutex>
#include <thread>

namespace tessivo::test {
namespace {

using namespace std::chrono_literals;

// Every key event a widget of the application receives.
class KeyEventLog : public QObject {
public:
    bool eventFilter(QObject* target, QEvent* event) override {
        // Each event once, as the widget gets it (the window sees it first).
        if ((event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) && target->isWidgetType()) {
            auto* key = static_cast<QKeyEvent*>(event);
            std::lock_guard lock(_mutex);
            _keys.push_back((event->type() == QEvent::KeyPress ? "press " : "release ") +
                            QKeySequence(key->key()).toString().toStdString());
        }
        return false;
    }
    std::vector<std::string> keys() {
        std::lock_guard lock(_mutex);
        return _keys;
    }
    size_t count(const std::string& key) {
        size_t n = 0;
        for (const std::string& k : keys())
            n += k.ends_with(" " + key);
        return n;
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _keys;
};

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_process(argv);
}

// Runs the key sequence on a thread while the GUI thread keeps handling events.
void press_while_running(const std::vector<std::vector<std::string>>& steps, std::chrono::milliseconds hold) {
    std::atomic<bool> done{false};
    std::thread keys([&] {
        for (const auto& step : steps) {
            if (step.empty())
                std::this_thread::sleep_for(hold);
            else
                xdotool(step);
        }
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 15000));
    keys.join();
    QTest::qWait(300);
}

class SettingsWindowHotkey : public SettingsFixture, public ::testing::WithParamInterface<HotkeyMode> {};

TEST_P(SettingsWindowHotkey, TheCombinationNeverReachesTheFocusedWindow) {
    open();
    _window->move(40, 40);
    _window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(_window.get()));
    auto* demo = page<ui::settings::GeneralPage>().demo_switch();
    _window->activateWindow();
    run_process({"xdotool", "windowfocus", "--sync", std::to_string(_window->winId())});
    demo->setFocus();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return _window->isActiveWindow() && QApplication::focusWidget() == demo; }, 5000));
    KeyEventLog log;
    qApp->installEventFilter(&log);

    // The test can see a leak: a bare Space does toggle the focused switch.
    const bool before = demo->isChecked();
    press_while_running({{"key", "space"}}, 0ms);
    ASSERT_NE(demo->isChecked(), before) << "the switch did not take the focus";
    press_while_running({{"key", "space"}}, 0ms);
    ASSERT_EQ(demo->isChecked(), before);
    ASSERT_EQ(log.count("Space"), 4u);

    std::atomic<int> presses{0}, releases{0};
    auto listener = platform::make_hotkey_listener(GetParam());
    listener->register_hotkey(
        "ctrl+shift+space", [&] { ++presses; }, [&] { ++releases; });
    listener->start();
    press_while_running({{"keydown", "Control_L"},
                         {"keydown", "Shift_L"},
                         {"keydown", "space"},
                         {},
                         {"keyup", "space"},
                         {"keyup", "Shift_L"},
                         {"keyup", "Control_L"}},
                        1200ms);
    listener->stop();
    qApp->removeEventFilter(&log);

    EXPECT_EQ(demo->isChecked(), before) << "the hotkey toggled the focused switch";
    EXPECT_EQ(log.count("Space"), 4u) << "only the four of the bare Space presses above";
    EXPECT_EQ(presses.load(), 1);
    EXPECT_EQ(releases.load(), GetParam() == HotkeyMode::toggle ? 0 : 1);
    EXPECT_TRUE(_saves.empty() || _saves.back().demo_mode == before);
}

INSTANTIATE_TEST_SUITE_P(Modes, SettingsWindowHotkey, ::testing::Values(HotkeyMode::toggle, HotkeyMode::push_to_talk));

} // namespace
} // namespace tessivo::test
