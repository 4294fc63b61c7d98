// The floating widget under the offscreen platform: states, sizes, the
// acknowledgement, the banner, the theme switch, the on-top timer and the menu.
#include "support/temp_home.h"
#include "ui/components/status_indicator.h"
#include "ui/components/theme.h"
#include "ui/components/waveform_display.h"
#include "ui/floating_widget.h"
#include "ui/settings/settings_window.h"
#include "ui/transcript_panel.h"
#include "ui/update_banner.h"
#include "ui/widget_menu.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tessivo::ui {
namespace {

// Builds and shows a card whose callbacks only count or record what they receive, so a test can
// compare calls afterwards.
struct WidgetFixture {
    test::TempHome home;
    std::shared_ptr<SharedConfig> config = std::make_shared<SharedConfig>();
    int toggles = 0;
    int quits = 0;
    std::vector<ThemeMode> theme_changes;
    std::vector<std::string> dismissed;
    std::vector<std::string> opened;
    // Declared last and so destroyed first: the callbacks hold a pointer to this fixture, and the
    // counters and lists they write to are still alive while the card goes away.
    std::unique_ptr<FloatingWidget> widget;

    explicit WidgetFixture(bool on_top = true, bool demo = false, std::string hotkey = "ctrl+shift+space") {
        // Theme mode and accent are shared by the whole process and other tests change them, so
        // both are reset before the card builds its styles.
        theme::set_mode(ThemeMode::dark);
        theme::set_accent("#a855f7");
        // The card receives the same shared configuration object, so a test can change a setting
        // later and the card can see it without being rebuilt.
        config->update([&](Config& c) { c.always_on_top = on_top; });
        FloatingWidgetOptions o;
        o.position = {120, 90};
        o.opacity = 0.9;
        o.config = config;
        o.hotkey = std::move(hotkey);
        o.demo_mode = demo;
        o.on_toggle = [this] { ++toggles; };
        o.on_quit = [this] { ++quits; };
        o.on_theme_change = [this](ThemeMode m) { theme_changes.push_back(m); };
        o.on_update_dismiss = [this](const std::string& v) { dismissed.push_back(v); };
        o.open_url = [this](const std::string& u) { opened.push_back(u); };
        o.history_file = home.path() / "history.json";
        widget = std::make_unique<FloatingWidget>(std::move(o));
        widget->show();
    }
    // A test may leave a menu or the about box open, or may have taken the card out of the
    // fixture, hence the null checks. The events are processed here because the members, and with
    // them the card, are destroyed only after this body ends.
    ~WidgetFixture() {
        if (widget && widget->menu()) {
            widget->menu()->close();
        }
        if (widget && widget->about_box()) {
            widget->about_box()->close();
        }
        QApplication::processEvents();
    }
    QSize size() const { return widget->size(); }
};

TEST(FloatingWidget, WindowIsAFramelessOnTopCardThatNeverTakesFocus) {
    WidgetFixture f;
    const auto flags = f.widget->windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    // The window type is a group of overlapping bits, in which Tool contains the bits of Popup and
    // Dialog. It has to be masked out and compared as a whole, whereas the hints above are single
    // bits.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(f.widget->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(f.widget->testAttribute(Qt::WA_TranslucentBackground));
    // Qt keeps the opacity in steps of 1/255, so 0.9 can read back as about 0.898; an exact
    // comparison would fail.
    EXPECT_NEAR(f.widget->windowOpacity(), 0.9, 0.01);
    EXPECT_EQ(f.size(), QSize(280, 80));
    EXPECT_EQ(f.widget->get_position(), std::make_pair(120, 90));
    EXPECT_EQ(f.widget->status_label()->text(), "Ready");
    // isVisibleTo tells whether the badge would show if the card is shown, so the answer does not
    // depend on the window itself being on screen.
    EXPECT_FALSE(f.widget->demo_badge()->isVisibleTo(f.widget.get()));
    f.widget->set_demo_mode(true);
    EXPECT_TRUE(f.widget->demo_badge()->isVisibleTo(f.widget.get()));

    // The second card gets its settings at construction, while the first had demo mode switched on
    // through the setter; both ways must lead to the same badge.
    WidgetFixture off(false, true);
    EXPECT_FALSE(off.widget->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(off.widget->demo_badge()->isVisibleTo(off.widget.get()));
}

// The height is a sum of independent parts: 80 for the bare card, 200 more when expanded and 28
// more for the banner. That gives 280, 308 with both and 108 with the banner alone, whatever the
// order of the changes.
TEST(FloatingWidget, SizesFollowExpansionAndBanner) {
    WidgetFixture f;
    f.widget->toggle_expand();
    EXPECT_EQ(f.size(), QSize(280, 280));
    EXPECT_EQ(f.widget->expand_button()->text(), "▴");
    EXPECT_TRUE(f.widget->panel()->isVisibleTo(f.widget.get()));
    EXPECT_TRUE(f.widget->hint_label()->isVisibleTo(f.widget.get()));

    f.widget->show_update_banner({"0.4.0", "", "https://example.invalid/get", false});
    EXPECT_EQ(f.size(), QSize(280, 308));
    UpdateBanner* first = f.widget->banner();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->version_label()->text(), "v0.4.0 available — ");
    // A second offer while a banner is open changes nothing: the same object stays, the height
    // does not grow again, and the clicks further down still use the address and version of the
    // first offer.
    f.widget->show_update_banner({"0.5.0", "", "https://example.invalid/other", false});
    EXPECT_EQ(f.widget->banner(), first);
    EXPECT_EQ(f.size(), QSize(280, 308));

    f.widget->toggle_expand();
    EXPECT_EQ(f.size(), QSize(280, 108));
    EXPECT_EQ(f.widget->expand_button()->text(), "▾");
    EXPECT_FALSE(f.widget->panel()->isVisibleTo(f.widget.get()));

    // The banner's background opens the download, "click here" the demo page.
    QTest::mouseClick(first, Qt::LeftButton, {}, QPoint(first->width() - 40, 4));
    QTest::mouseClick(first->link_label(), Qt::LeftButton);
    // Exactly two entries also show that the click on the link was not counted as a click on the
    // background behind it.
    ASSERT_EQ(f.opened.size(), 2u);
    EXPECT_EQ(f.opened[0], "https://example.invalid/get");
    EXPECT_TRUE(f.opened[1].ends_with("/demo")) << f.opened[1];

    // Dismissing gives back the 28 pixels and reports the version shown. The pointer in first must
    // not be used after this, since the card has let go of its banner.
    QTest::mouseClick(first->close_button(), Qt::LeftButton);
    EXPECT_EQ(f.size(), QSize(280, 80));
    EXPECT_EQ(f.widget->banner(), nullptr);
    EXPECT_EQ(f.dismissed, std::vector<std::string>{"0.4.0"});
    // Growing and shrinking keep the top left corner where it was; only the lower edge moves.
    EXPECT_EQ(f.widget->get_position(), std::make_pair(120, 90));
}

// One card goes through all the rows in order, so each state must also clear what the previous one
// left behind.
TEST(FloatingWidget, StateLabelsSubTextAndSpectrum) {
    WidgetFixture f;
    struct Case {
        State state;
        const char* sub;
        const char* label;
        // The sub text and the spectrum take turns: exactly one of them is visible in every row.
        bool sub_shown;
        // Stands for both the moving spectrum and recording(), which must agree and are true only
        // while recording.
        bool live;
    };
    // Recording comes twice to show that entering the same state again does no harm. The last row
    // repeats idle without a text, so the message left by the failure must disappear.
    const Case cases[] = {
        {State::recording, "", "Recording…", false, true},
        {State::recording, "", "Recording…", false, true},
        {State::transcribing, "Downloading model… (~1 min)", "Transcribing…", true, false},
        {State::cleaning, "", "Cleaning…", false, false},
        {State::done, "", "Done!", false, false},
        {State::idle, "Too short — try again", "Ready", true, false},
        {State::failure, "Microphone not available", "Error", true, false},
        {State::idle, "", "Ready", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        f.widget->set_state(c.state, c.sub);
        EXPECT_EQ(f.widget->status_label()->text(), c.label);
        EXPECT_EQ(f.widget->indicator()->state(), c.state);
        EXPECT_EQ(f.widget->sub_text_label()->isVisibleTo(f.widget.get()), c.sub_shown);
        EXPECT_EQ(f.widget->waveform()->isVisibleTo(f.widget.get()), !c.sub_shown);
        if (c.sub_shown) {
            EXPECT_EQ(f.widget->sub_text_label()->text(), c.sub);
        }
        EXPECT_EQ(f.widget->waveform()->active(), c.live);
        EXPECT_EQ(f.widget->recording(), c.live);
    }
}

// An acknowledgement covers the label for a given time without stopping state changes. The newest
// state is kept underneath and shown when the time is up.
TEST(FloatingWidget, TerminalAcknowledgementHoldsTheLabelAndRestoresTheState) {
    WidgetFixture f;
    f.widget->set_state(State::transcribing);
    f.widget->show_terminal_ack("Queued r-17 · Brain", 300);
    EXPECT_EQ(f.widget->status_label()->text(), "Queued r-17 · Brain");
    // Done arrives while the acknowledgement is showing, so the label must not change yet; the
    // check near the end expects "Done!" because of this call.
    f.widget->set_state(State::done);
    EXPECT_EQ(f.widget->status_label()->text(), "Queued r-17 · Brain");
    QTest::qWait(150);
    // A second acknowledgement replaces the text and restarts the whole duration.
    f.widget->show_terminal_ack("Running r-18", 300);
    EXPECT_EQ(f.widget->status_label()->text(), "Running r-18");
    // About 150 ms of the first 300 have passed. Without a restart roughly 150 ms would remain, so
    // more than 250 proves that the timer began anew, with 50 ms of slack for a slow machine.
    EXPECT_GT(f.widget->ack_timer().remainingTime(), 250);
    // This ends about 350 ms after the first acknowledgement, past its own end but inside the time
    // of the second, so it must still be active.
    QTest::qWait(200);
    EXPECT_TRUE(f.widget->ack_active());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !f.widget->ack_active(); }, 1000));
    EXPECT_EQ(f.widget->status_label()->text(), "Done!");
    EXPECT_TRUE(f.widget->indicator()->done_pending()); // the green flash runs again
}

// The static function is checked first on its own: keys are put in capitals, plus signs get spaces
// around them, and an empty hotkey gives a placeholder. The card built with "alt+d" then shows
// that its option reaches the label.
TEST(FloatingWidget, HotkeyHint) {
    const std::pair<const char*, const char*> cases[] = {
        {"ctrl+shift+space", "[ CTRL + SHIFT + SPACE ]  or click to record"},
        {"", "[ hotkey ]  or click to record"},
        {"f9", "[ F9 ]  or click to record"},
    };
    for (const auto& [hotkey, hint] : cases) {
        EXPECT_EQ(CardView::hotkey_hint(hotkey), hint);
    }
    WidgetFixture f(true, false, "alt+d");
    EXPECT_EQ(f.widget->hint_label()->text(), "[ ALT + D ]  or click to record");
}

TEST(FloatingWidget, ThemeButtonSwitchesAndReportsApplyThemeDoesNot) {
    WidgetFixture f;
    EXPECT_EQ(f.widget->theme_button()->text(), "☀");
    // The style sheet text serves as a fingerprint of the card's colours, so equal text means that
    // no restyling with other colours took place.
    const QString dark_card = f.widget->findChild<QFrame*>("card")->styleSheet();
    f.widget->apply_theme(ThemeMode::dark); // already current: nothing changes
    EXPECT_EQ(f.widget->findChild<QFrame*>("card")->styleSheet(), dark_card);
    EXPECT_TRUE(f.theme_changes.empty());

    QTest::mouseClick(f.widget->theme_button(), Qt::LeftButton);
    EXPECT_FALSE(theme::is_dark());
    EXPECT_EQ(f.widget->theme_button()->text(), "🌙");
    EXPECT_NE(f.widget->findChild<QFrame*>("card")->styleSheet(), dark_card);
    EXPECT_EQ(f.theme_changes, std::vector<ThemeMode>{ThemeMode::light});
    f.widget->apply_theme(ThemeMode::dark);
    EXPECT_TRUE(theme::is_dark());
    // The theme went back to dark, yet the count is still one: only the button reports a change,
    // while apply_theme carries it out silently.
    EXPECT_EQ(f.theme_changes.size(), 1u);

    // The accent is set in the theme first and then applied, because apply_accent takes no colour
    // and has to find the new one there.
    theme::set_accent("#22c55e");
    f.widget->apply_accent();
    EXPECT_TRUE(f.widget->findChild<QFrame*>("card")->styleSheet().contains("#22c55e"));
    EXPECT_TRUE(f.widget->demo_badge()->styleSheet().contains("#22c55e"));
}

TEST(FloatingWidget, AlwaysOnTopTimerRunsOnlyWhileConfigured) {
    WidgetFixture off(false);
    EXPECT_FALSE(off.widget->topmost_timer().isActive());
    // The setting and the card are switched separately, and both are needed: the call sets the
    // window flag and starts the timer, but the timer looks at the configuration when it fires and
    // would stop if that still said false.
    off.config->update([](Config& c) { c.always_on_top = true; });
    off.widget->set_always_on_top(true);
    EXPECT_TRUE(off.widget->topmost_timer().isActive());
    EXPECT_EQ(off.widget->topmost_timer().interval(), TopmostKeeper::TOPMOST_REASSERT_MS);
    // This reads the flags of the native window, not those of the widget, to show that the change
    // reached a window that was already open.
    EXPECT_TRUE(off.widget->windowHandle()->flags() & Qt::WindowStaysOnTopHint);

    // When it fires it re-asserts and re-arms; once switched off it stops.
    off.widget->topmost_timer().setInterval(10);
    // The interval is cut to 10 ms so that the test need not wait for the real one; the timer must
    // still be active after firing, ready for the next round.
    off.widget->topmost_timer().start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return off.widget->topmost_reasserts() >= 1; }, 1000));
    EXPECT_TRUE(off.widget->topmost_timer().isActive());
    EXPECT_TRUE(off.widget->windowHandle()->flags() & Qt::WindowStaysOnTopHint);
    off.config->update([](Config& c) { c.always_on_top = false; });
    // Only the configuration was changed and set_always_on_top was not called, so the timer has to
    // notice at its next firing and not start again. The 50 ms wait leaves room for several
    // firings.
    off.widget->topmost_timer().start(10);
    QTest::qWait(50);
    EXPECT_FALSE(off.widget->topmost_timer().isActive());
}

TEST(FloatingWidget, TitleStripDragsTheWindowOtherPartsDoNot) {
    WidgetFixture f;
    const QPoint start = f.widget->pos();
    QWidget* strip = f.widget->title_strip();
    QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(100, 10));
    // The move is built by hand so that it carries the held left button and a global position.
    // Going from (100, 10) to (140, 30) inside the strip must move the window by (40, 20).
    QMouseEvent move(QEvent::MouseMove, QPointF(140, 30), strip->mapToGlobal(QPointF(140, 30)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(strip, &move);
    QTest::mouseRelease(strip, Qt::LeftButton, {}, QPoint(140, 30));
    EXPECT_EQ(f.widget->pos(), start + QPoint(40, 20));

    const QPoint after = f.widget->pos();
    // The press lands on the hint label and the move goes to the card itself, so a drag begun
    // outside the strip would show up as a changed position.
    QTest::mousePress(f.widget->hint_label(), Qt::LeftButton, {}, QPoint(5, 5));
    QMouseEvent move2(QEvent::MouseMove, QPointF(50, 50), f.widget->mapToGlobal(QPointF(50, 50)), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(f.widget.get(), &move2);
    EXPECT_EQ(f.widget->pos(), after);
}

TEST(FloatingWidget, MenuItemsAboutQuitAndOutsideClickRedelivery) {
    WidgetFixture f;
    // A right click anywhere on the card opens the menu; the dot's left click toggles.
    QTest::mouseClick(f.widget->indicator(), Qt::RightButton);
    WidgetMenu* menu = f.widget->menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->isVisible());
    ASSERT_EQ(menu->items().size(), 3u);
    EXPECT_EQ(menu->items()[0]->text(), "Settings…");
    EXPECT_TRUE(menu->items()[0]->isEnabled());
    EXPECT_EQ(menu->items()[1]->text(), "About");
    EXPECT_EQ(menu->items()[2]->text(), "Quit");
    // The right click was made on the status dot, so this shows that only its left click toggles.
    EXPECT_EQ(f.toggles, 0);

    // A press outside closes the menu and reaches the status dot 1 ms later.
    const QPoint dot = f.widget->indicator()->mapToGlobal(QPoint(8, 8)); // the menu opened at the centre
    // An open popup receives presses made outside it, so the dot's screen position is translated
    // into the menu's coordinates and the press is sent to the menu.
    QTest::mousePress(menu, Qt::LeftButton, {}, menu->mapFromGlobal(dot));
    EXPECT_FALSE(menu->isVisible());
    // The press is passed on by a timer after the menu has closed, so the count is still unchanged
    // right after the press and has to be waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return f.toggles == 1; }, 500));

    // A press on the menu's own edge keeps it open.
    f.widget->show_menu(f.widget->mapToGlobal(QPoint(10, 10)));
    menu = f.widget->menu();
    QTest::mousePress(menu, Qt::LeftButton, {}, QPoint(0, 0));
    // Redelivery takes 1 ms, so 20 ms is enough for an unwanted one to run and close or replace
    // the menu before the check.
    QTest::qWait(20);
    EXPECT_EQ(f.widget->menu(), menu);

    // A second menu replaces the first.
    QPointer<WidgetMenu> old(menu);
    f.widget->show_menu(f.widget->mapToGlobal(QPoint(20, 20)));
    QTest::qWait(10);
    // The replaced menu may already be deleted or merely hidden, and both count as gone. The
    // QPointer makes the question possible in either case.
    EXPECT_TRUE(old.isNull() || !old->isVisible());

    menu = f.widget->menu();
    QTest::mouseClick(menu->items()[1], Qt::LeftButton);
    EXPECT_FALSE(menu->isVisible());
    // The click has returned while the box is still open, so the box must not block its caller; a
    // blocking dialog would hang the test here.
    ASSERT_NE(f.widget->about_box(), nullptr);
    EXPECT_EQ(f.widget->about_box()->windowTitle(), "Tessivo");
    EXPECT_EQ(f.widget->about_box()->text(),
              "Tessivo\nVersion 0.3.2 (build dev)\n\nPress the hotkey to record, transcribe, and inject text into "
              "any focused input field.");
    f.widget->about_box()->close();

    // Quit may delete the card, so it is taken out of the unique_ptr, which would otherwise delete
    // it a second time. The QPointer follows its fate.
    QPointer<FloatingWidget> guard(f.widget.release());
    guard->show_menu(guard->mapToGlobal(QPoint(10, 10)));
    QTest::mouseClick(guard->menu()->items()[2], Qt::LeftButton);
    EXPECT_EQ(f.quits, 1);
    EXPECT_TRUE(guard.isNull() || !guard->isVisible());
    // Deletes the card if Quit only hid it. If it is already gone the pointer is null, and
    // deleting null does nothing.
    delete guard.data();
}

// Words are separated by runs of blanks, so "  two   words " counts as 2 and not as the number of
// gaps. The newest entry comes first, which is why the first transcript is found at index 1.
TEST(FloatingWidget, TranscriptsGoToTheHistoryWithTheirWordCount) {
    WidgetFixture f;
    f.widget->add_transcript("  two   words ", 1.5);
    f.widget->add_transcript("one", 0.5);
    const auto entries = f.widget->panel()->history().entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].text, "one");
    EXPECT_EQ(entries[1].word_count, 2);
    EXPECT_DOUBLE_EQ(entries[1].duration_secs, 1.5);
}

} // namespace
} // namespace tessivo::ui

namespace tessivo::ui {
namespace {

// The settings window is kept and shown again after being hidden, so a second request must return
// the same pointer and not a second window.
TEST(FloatingWidget, SettingsItemOpensOneSettingsWindowThatClearsTheHistoryWithIt) {
    WidgetFixture f;
    f.widget->add_transcript("kept until cleared");
    f.widget->show_menu(f.widget->mapToGlobal(QPoint(10, 10)));
    QTest::mouseClick(f.widget->menu()->items()[0], Qt::LeftButton);
    settings::SettingsWindow* window = f.widget->settings_window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    window->hide();
    f.widget->open_settings();
    EXPECT_EQ(f.widget->settings_window(), window);
    EXPECT_TRUE(window->isVisible());
    // The window's handler is called directly, without going through its buttons. It has to empty
    // both the stored history and the rows on display, which are checked separately below.
    window->on_history_cleared();
    EXPECT_EQ(f.widget->panel()->history().size(), 0u);
    EXPECT_EQ(f.widget->panel()->row_count(), 0);
    window->hide();
}

} // namespace
} // namespace tessivo::ui
