// The tray icon where the desktop has a tray, and nothing where it has none.
#include "app/app.h"
#include "core/recognition/speech_recognizer.h"
#include "support/temp_home.h"
#include "ui/floating_widget.h"
#include "ui/settings/settings_window.h"
#include "ui/tray_icon.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

namespace tessivo::app {
namespace {

class QuietListener : public platform::HotkeyListener {
public:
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
    platform::InjectionResult inject(const std::string&) override { return {}; }
};

class IdleRecognizer : public SpeechRecognizer {
public:
    void load() override {}
    bool ready() const override { return true; }
    std::string transcribe(std::span<const float>, const std::optional<std::string>&, const std::string&) override {
        return "";
    }
};

AppServices quiet_services(const std::filesystem::path& history, std::optional<bool> tray) {
    AppServices s;
    s.make_window_manager = [] { return std::make_unique<QuietWindowManager>(); };
    s.make_text_injector = [] { return std::make_unique<NullInjector>(); };
    s.make_hotkey_listener = [](HotkeyMode) { return std::make_unique<QuietListener>(); };
    s.check_for_update = [] { return std::optional<updater::UpdateInfo>(); };
    s.latest_terminal_result = [] { return std::optional<terminal_client::TerminalLaunchResult>(); };
    s.send_transcript = [](const std::string&, const Config&) {};
    s.pipeline_options.make_recognizer = [](const std::string&, ComputeDevice) {
        return std::make_shared<IdleRecognizer>();
    };
    s.pipeline_options.model_is_cached = [](const std::string&) { return true; };
    s.history_file = history;
    s.tray_available = tray;
    return s;
}

TEST(Tray, ShowsTheStateAndDrivesTheCard) {
    test::TempHome home;
    App app(Config{}, quiet_services(home.path() / "history.json", true));
    app.start();
    ui::TrayIcon* tray = app.tray();
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(tray->shown());
    QStringList entries;
    for (QAction* a : tray->menu()->actions()) {
        if (!a->isSeparator()) {
            entries << a->text();
        }
    }
    EXPECT_EQ(entries, (QStringList{"Start dictation", "Hide card", "Settings…", "Quit"}));
    EXPECT_EQ(tray->tooltip(), "Tessivo — Ready");

    app.on_state_change(State::recording, "");
    EXPECT_EQ(tray->tooltip(), "Tessivo — Recording…");
    EXPECT_EQ(tray->dictation_action()->text(), "Stop dictation");
    app.on_state_change(State::transcribing, "");
    EXPECT_EQ(tray->dictation_action()->text(), "Start dictation");

    tray->card_action()->trigger();
    EXPECT_FALSE(app.widget()->isVisible());
    EXPECT_EQ(tray->card_action()->text(), "Show card");
    tray->card_action()->trigger();
    EXPECT_TRUE(app.widget()->isVisible());

    tray->menu()->actions()[2]->trigger(); // Settings…
    ASSERT_NE(app.widget()->settings_window(), nullptr);
    EXPECT_TRUE(app.widget()->settings_window()->isVisible());

    QPointer<ui::FloatingWidget> card(app.widget());
    tray->menu()->actions().back()->trigger(); // Quit
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(card.isNull());
}

TEST(Tray, NothingWhereTheDesktopHasNoTray) {
    test::TempHome home;
    App app(Config{}, quiet_services(home.path() / "history.json", false));
    app.start();
    ASSERT_NE(app.tray(), nullptr);
    EXPECT_FALSE(app.tray()->shown());
    EXPECT_EQ(app.tray()->menu(), nullptr);
    app.on_state_change(State::recording, ""); // harmless
    EXPECT_TRUE(app.widget()->isVisible());
}

} // namespace
} // namespace tessivo::app
