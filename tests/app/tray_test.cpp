// The tray icon where the desktop has a tray, and nothing where it has none.
#include "app/app.h"
#include "support/quiet_app_services.h"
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

using test::quiet_app_services;

TEST(Tray, ShowsTheStateAndDrivesTheCard) {
    test::TempHome home;
    App app(Config{}, quiet_app_services(home.path() / "history.json", true));
    app.start();
    ui::TrayIcon* tray = app.tray();
    ASSERT_NE(tray, nullptr);
    ASSERT_TRUE(tray->shown());
    QStringList entries;
    // Separators are left out, so the comparison covers the texts and their order but not the
    // grouping.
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
    // Only the recording state offers to stop; once transcribing begins, the entry offers a new
    // dictation again.
    EXPECT_EQ(tray->dictation_action()->text(), "Start dictation");

    tray->card_action()->trigger();
    EXPECT_FALSE(app.widget()->isVisible());
    EXPECT_EQ(tray->card_action()->text(), "Show card");
    tray->card_action()->trigger();
    EXPECT_TRUE(app.widget()->isVisible());

    // The index counts separators too, unlike the list built above, so a new entry or separator
    // before this one would shift it.
    tray->menu()->actions()[2]->trigger(); // Settings…
    ASSERT_NE(app.widget()->settings_window(), nullptr);
    EXPECT_TRUE(app.widget()->settings_window()->isVisible());

    // The QPointer turns null when the card is destroyed, which lets the test look for it after
    // Quit without touching freed memory.
    QPointer<ui::FloatingWidget> card(app.widget());
    tray->menu()->actions().back()->trigger(); // Quit
    // Objects given to deleteLater normally wait for an event loop, and none is running here, so
    // the deferred deletions are delivered by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(card.isNull());
}

TEST(Tray, NothingWhereTheDesktopHasNoTray) {
    test::TempHome home;
    App app(Config{}, quiet_app_services(home.path() / "history.json", false));
    app.start();
    ASSERT_NE(app.tray(), nullptr);
    EXPECT_FALSE(app.tray()->shown());
    // The tray object exists without a menu here, so the state change below must cope with a null
    // menu.
    EXPECT_EQ(app.tray()->menu(), nullptr);
    app.on_state_change(State::recording, ""); // harmless
    EXPECT_TRUE(app.widget()->isVisible());
}

} // namespace
} // namespace tessivo::app
