// Windows open whole inside the available area of the screen the card is on,
// on two screens side by side (a 1280×800 laptop and a 1920×1080 monitor to
// its right): the usual place beside the card where it fits, moved in where
// it does not, and a saved card position off every screen pulled back.
#include "support/temp_home.h"
#include "ui/components/theme.h"
#include "ui/floating_widget.h"
#include "ui/settings/dictionary_page.h"
#include "ui/settings/history_page.h"
#include "ui/settings/settings_window.h"
#include "ui/settings/tab_strip.h"
#include "ui/window_placement.h"

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace tessivo::ui {
namespace {

const QRect LAPTOP(0, 0, 1280, 800);
const QRect MONITOR(1280, 0, 1920, 1080);

TEST(Placement, TheTestRunsOnTwoScreens) {
    ASSERT_EQ(QGuiApplication::screens().size(), 2);
    EXPECT_EQ(QGuiApplication::screens()[0]->availableGeometry(), LAPTOP);
    EXPECT_EQ(QGuiApplication::screens()[1]->availableGeometry(), MONITOR);
}

FloatingWidgetOptions card_at(QPoint at, const std::filesystem::path& history) {
    FloatingWidgetOptions o;
    o.position = {at.x(), at.y()};
    o.history_file = history;
    return o;
}

TEST(Placement, TheSettingsWindowOpensBesideTheCardAndWholeOnItsScreen) {
    test::TempHome home;
    const struct {
        QPoint card;
        QPoint settings;
        const char* what;
    } cases[] = {
        {{100, 20}, {392, 0}, "room to the right: 12 px right of the card, 50 px higher, never above the top"},
        {{100, 700}, {392, 60}, "low on the laptop: moved up so the bottom stays on screen"},
        {{1000, 100}, {568, 50}, "no room to the right: to the card's left"},
        {{1400, 900}, {1692, 340}, "on the monitor: beside the card there, moved up"},
        {{2900, 200}, {2468, 150}, "right edge of the monitor: to the card's left, not onto the laptop"},
    };
    for (const auto& c : cases) {
        FloatingWidget card(card_at(c.card, home.path() / "history.json"));
        card.show();
        ASSERT_EQ(card.pos(), c.card) << c.what;
        settings::SettingsWindow window(&card);
        EXPECT_EQ(window.pos(), c.settings) << c.what;
        const QRect area = screen_for(QRect(card.pos(), card.size()))->availableGeometry();
        EXPECT_TRUE(area.contains(QRect(window.pos(), window.size()))) << c.what;
    }
}

TEST(Placement, ASavedCardPositionOffEveryScreenIsPulledBack) {
    test::TempHome home;
    const struct {
        QPoint saved;
        QPoint shown;
    } cases[] = {
        {{50, 50}, {50, 50}},         // on the laptop: kept
        {{3100, 500}, {2920, 500}},   // past the monitor's right edge
        {{5000, 5000}, {2920, 1000}}, // far away: the nearest corner of the monitor
        {{-500, 300}, {0, 300}},      // left of the laptop
        {{1250, 100}, {1280, 100}},   // across the two screens: onto the one holding most of it
        {{600, 790}, {600, 720}},     // below the laptop's bottom, where the monitor is taller
    };
    for (const auto& c : cases) {
        FloatingWidget card(card_at(c.saved, home.path() / "history.json"));
        EXPECT_EQ(card.pos(), c.shown) << c.saved.x() << "," << c.saved.y();
    }
}

TEST(Placement, TheExpandedCardGrowsUpwardNearTheBottom) {
    test::TempHome home;
    FloatingWidget card(card_at({100, 700}, home.path() / "history.json"));
    card.show();
    card.toggle_expand();
    EXPECT_EQ(card.height(), theme::WIDGET_H_EXPANDED);
    EXPECT_EQ(card.pos(), QPoint(100, 800 - theme::WIDGET_H_EXPANDED));
    card.toggle_expand();
    EXPECT_EQ(card.pos(), QPoint(100, 800 - theme::WIDGET_H_EXPANDED)); // collapsing leaves it where it is
}

TEST(Placement, AScreenThatGoesAwayTakesNoWindowWithIt) {
    // What the card does when the screens change, with the monitor unplugged.
    EXPECT_EQ(pull_onto_areas({2000, 500}, {280, 80}, {LAPTOP}), QPoint(1000, 500));
    EXPECT_EQ(pull_onto_areas({2000, 500}, {280, 80}, {LAPTOP, MONITOR}), QPoint(2000, 500));
    EXPECT_EQ(pull_onto_areas({10, 10}, {280, 80}, {}), QPoint(10, 10)); // no screen known: unchanged
    // A window larger than the area keeps its top-left corner on the area's.
    EXPECT_EQ(fit_inside(QRect(100, 100, 420, 900), LAPTOP).topLeft(), QPoint(100, 0));
}

TEST(Placement, TheMenuOpensWholeAtTheBottomRightCorner) {
    test::TempHome home;
    FloatingWidget card(card_at({1000, 720}, home.path() / "history.json"));
    card.show();
    card.show_menu(QPoint(1275, 795));
    ASSERT_NE(card.menu(), nullptr);
    EXPECT_TRUE(LAPTOP.contains(card.menu()->geometry()))
        << card.menu()->geometry().x() << "," << card.menu()->geometry().y();
    card.menu()->close();
}

// Run on one 1366×600 screen, lower than the settings window is tall.
TEST(ShortScreen, TheSettingsWindowStaysWholeWithEveryButtonReachable) {
    test::TempHome home;
    FloatingWidget card(card_at({50, 50}, home.path() / "history.json"));
    card.show();
    settings::SettingsWindow window(&card);
    window.show();
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LT(area.height(), settings::SettingsWindow::HEIGHT);
    EXPECT_TRUE(area.contains(window.frameGeometry())) << window.height();
    // The buttons under the lists stay inside the window, so on the screen.
    for (const auto& [tab, button] :
         {std::pair<QString, QWidget*>{"Dictionary", window.page<settings::DictionaryPage>()->export_button()},
          {"History", window.page<settings::HistoryPage>()->clear_button()}}) {
        window.tabs()->set(tab);
        QTest::qWait(20);
        const QRect shown(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window.rect().contains(shown)) << tab.toStdString();
    }
}

} // namespace
} // namespace tessivo::ui
