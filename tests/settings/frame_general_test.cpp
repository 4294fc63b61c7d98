// The window frame (placement, tabs, rebuilds, accent, always on top, live
// refresh) and the General tab (save contract, hotkey capture, opacity, accent).
#include "settings_fixture.h"
#include "ui/settings/dictionary_page.h"
#include "ui/settings/general_page.h"
#include "ui/settings/history_page.h"
#include "ui/settings/tab_strip.h"

#include <QGridLayout>
#include <QPushButton>

namespace tessivo::test {
namespace {

using ui::settings::DictionaryPage;
using ui::settings::GeneralPage;
using ui::settings::SettingsWindow;

// The expected spot follows from the limits of the screen. The wanted left edge of 392 plus the
// width of 420 ends at 812, which is 12 too far, so the window moves left to 380. A height of 740
// cannot fit into 600, so the top stays at 0.
TEST_F(SettingsFixture, OpensBesideTheWidgetWithEightTabsInTwoRows) {
    SettingsWindow& w = open();
    // x = 100 + 280 + 12, y = max(0, 20 - 50), moved in to stay whole on the 800 × 600 test screen.
    EXPECT_EQ(w.pos(), QPoint(380, 0));
    EXPECT_EQ(w.size(), QSize(420, 740));
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(w.title_label()->text(), "Tessivo — Settings");
    EXPECT_EQ(w.title_bar()->height(), 34);
    auto* strip = w.tabs();
    EXPECT_EQ(strip->get(), "General");
    auto* grid = strip->button("General")->parentWidget()->layout();
    // Tabs fill the grid row by row, four to a row: tab 5 belongs in row 5 / 4 = 1 and column 5 %
    // 4 = 1.
    for (int i = 0; i < SettingsWindow::TAB_NAMES.size(); ++i) {
        int row = 0, col = 0, rs = 0, cs = 0;
        auto* g = static_cast<QGridLayout*>(grid);
        g->getItemPosition(g->indexOf(strip->button(SettingsWindow::TAB_NAMES[i])), &row, &col, &rs, &cs);
        EXPECT_EQ(row, i / 4) << i;
        EXPECT_EQ(col, i % 4) << i;
    }
    EXPECT_THROW(strip->set("Nope"), std::out_of_range);
    EXPECT_THROW(strip->tab("Nope"), std::out_of_range);
    strip->button("General")->click(); // the current tab: nothing changes
    EXPECT_EQ(strip->get(), "General");
}

TEST_F(SettingsFixture, HidingKeepsTabAndPositionAndThemeRebuildKeepsTheTab) {
    SettingsWindow& w = open();
    w.show();
    w.tabs()->button("History")->click();
    w.move(300, 40);
    w.close_button()->click();
    EXPECT_FALSE(w.isVisible());
    w.show();
    EXPECT_EQ(w.tabs()->get(), "History");
    EXPECT_EQ(w.pos(), QPoint(300, 40));

    // The mode lives in the theme module, outside the window, so it is set first and
    // refresh_theme() then rebuilds from it. The rebuild makes new pages and has to carry the
    // selected tab over to them.
    ui::theme::set_mode(ThemeMode::light);
    w.refresh_theme();
    EXPECT_EQ(w.tabs()->get(), "History");
    EXPECT_TRUE(w.tabs()->tab("History")->isVisibleTo(&w));
    EXPECT_FALSE(w.tabs()->tab("General")->isVisibleTo(&w));
    EXPECT_NE(w.page<ui::settings::HistoryPage>(), nullptr);
}

TEST_F(SettingsFixture, ChangesMadeElsewhereReachTheWindowAtOnce) {
    SettingsWindow& w = open();
    w.show();
    const int rebuilds = w.rebuilds();
    // A correction added from the history panel: only the dictionary rows follow.
    _live_corrections->set("teh", "the");
    EXPECT_EQ(w.corrections(), (Dictionary{{"teh", "the"}}));
    EXPECT_EQ(page<DictionaryPage>().row_text(1, 0), "teh");
    EXPECT_EQ(w.rebuilds(), rebuilds);
    // A theme switched on the widget: the controls are rebuilt from the new value.
    _live_config->update([](Config& c) { c.theme_mode = ThemeMode::light; });
    EXPECT_EQ(w.rebuilds(), rebuilds + 1);
    EXPECT_EQ(w.config().theme_mode.value(), ThemeMode::light);
    EXPECT_EQ(page<GeneralPage>().theme_buttons()->get(), "Light");
    // A value no tab shows: taken, nothing rebuilt.
    _live_config->update([](Config& c) { c.dismissed_update_version = "0.9.0"; });
    EXPECT_EQ(w.config().dismissed_update_version, "0.9.0");
    EXPECT_EQ(w.rebuilds(), rebuilds + 1);

    // A save hands over the whole configuration, not just the flipped switch. If the window kept a
    // stale copy, this click would write the old theme and the old dismissed version back over the
    // values set elsewhere.
    page<GeneralPage>().demo_switch()->click();
    ASSERT_FALSE(_saves.empty());
    EXPECT_EQ(_saves.back().theme_mode.value(), ThemeMode::light);
    EXPECT_EQ(_saves.back().dismissed_update_version, "0.9.0");
    EXPECT_EQ(_saved_corrections, (Dictionary{{"teh", "the"}}));
    // The window's own save coming back through the live record rebuilds nothing.
    _live_config->replace(w.config());
    w.hide();
    w.show();
    EXPECT_EQ(w.rebuilds(), rebuilds + 1);
}

TEST_F(SettingsFixture, ThemeSwitchRebuildsTheWindowWhileTheClickIsHandled) {
    // As the controller does: a saved theme reaches the widget, which rebuilds this window at once.
    _parent = std::make_unique<QWidget>();
    // The callback captures this pointer by reference before the window exists. It is set right
    // after construction, so no save that switches the theme may happen inside the constructor.
    SettingsWindow* w = nullptr;
    _window = std::make_unique<SettingsWindow>(
        _parent.get(), _live_config, _live_corrections, _live_stats,
        [&](const Config& cfg, const Dictionary&) {
            _saves.push_back(cfg);
            // Only a save whose mode differs from the active theme rebuilds the window. The
            // rebuild then runs inside the click handler of a button that it replaces, so that
            // button has to outlive its handler.
            if ((cfg.theme_mode == ThemeMode::dark) != ui::theme::is_dark()) {
                ui::theme::set_mode(cfg.theme_mode.value());
                w->refresh_theme();
            }
        },
        _services);
    w = _window.get();
    // Taken before the first rebuild: an equal size afterwards shows that entries of replaced
    // controls did not pile up next to the new ones.
    const std::size_t registered = w->accent_registry_size();
    page<GeneralPage>().theme_buttons()->segment("Light")->click();
    // Widgets given to deleteLater() go away only when these events are delivered, and no event
    // loop runs here, so they are sent by hand. A pointer still kept to a replaced control can
    // then show up in the steps below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(ui::theme::is_dark());
    EXPECT_EQ(w->rebuilds(), 2);
    EXPECT_EQ(w->tabs()->get(), "General");
    EXPECT_EQ(page<GeneralPage>().theme_buttons()->get(), "Light"); // built again from the working copy
    EXPECT_EQ(w->accent_registry_size(), registered);               // emptied before the rebuild
    page<GeneralPage>().theme_buttons()->segment("Dark")->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(ui::theme::is_dark());
    EXPECT_EQ(w->rebuilds(), 3);
}

TEST_F(SettingsFixture, TitleBarDragsTheWindowAndTheCloseButtonDoesNot) {
    SettingsWindow& w = open();
    w.move(392, 0);
    auto send = [](QWidget* target, QEvent::Type type, QPoint global, Qt::MouseButtons buttons) {
        const QPointF local = target->mapFromGlobal(QPointF(global));
        QMouseEvent event(type, local, QPointF(global), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &event);
    };
    for (QWidget* handle : std::initializer_list<QWidget*>{w.title_bar(), w.title_label()}) {
        // The point grabbed lies 60 right and 15 down from the window's corner and has to stay
        // under the pointer. In the first round the window is at (392, 0), the press at (452, 15)
        // and the move goes to (482, 55), which puts the window at (422, 40).
        const QPoint start = w.pos() + QPoint(60, 15);
        send(handle, QEvent::MouseButtonPress, start, Qt::LeftButton);
        send(handle, QEvent::MouseMove, start + QPoint(30, 40), Qt::LeftButton);
        send(handle, QEvent::MouseButtonRelease, start + QPoint(30, 40), Qt::NoButton);
        EXPECT_EQ(w.pos(), start + QPoint(30, 40) - QPoint(60, 15));
    }
    const QPoint before = w.pos();
    // Qt offers a mouse move that a widget ignores to its parent, so the title bar may get this
    // one as well. With the last drag released and no new press, it must not move the window.
    send(w.close_button(), QEvent::MouseMove, before + QPoint(400, 15), Qt::LeftButton);
    EXPECT_EQ(w.pos(), before);
}

TEST_F(SettingsFixture, AlwaysOnTopUpkeepFollowsTheSwitch) {
    _live_config->update([](Config& c) { c.always_on_top = false; });
    SettingsWindow& w = open();
    EXPECT_FALSE(w.topmost_timer().isActive());
    EXPECT_FALSE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    page<GeneralPage>().on_top_switch()->click();
    EXPECT_TRUE(w.topmost_timer().isActive());
    EXPECT_EQ(w.topmost_timer().interval(), 15000);
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Called directly instead of waiting out the 15 seconds of the timer. A count of exactly 1
    // also shows that turning the switch on is not counted as a reassertion.
    w.reassert_topmost();
    EXPECT_EQ(w.topmost_reasserts(), 1);
    EXPECT_TRUE(w.topmost_timer().isActive());
    page<GeneralPage>().on_top_switch()->click();
    EXPECT_FALSE(w.topmost_timer().isActive());
    EXPECT_FALSE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
}

TEST_F(SettingsFixture, WithoutCallbackSavesOnlyChangeTheWorkingCopy) {
    // A window still held has to go before the widget it was built on is replaced. A Qt parent
    // deletes its children, and the unique_ptr would then delete the same window a second time.
    _window.reset();
    _parent = std::make_unique<QWidget>();
    _window = std::make_unique<SettingsWindow>(_parent.get(), _live_config, _live_corrections, _live_stats,
                                               SettingsWindow::SaveFn{}, _services);
    page<GeneralPage>().demo_switch()->click();
    // With an empty save function the click ends at the window's own copy. The live record still
    // says false, so writing to it is the part of the callback and not of the window.
    EXPECT_TRUE(_window->config().demo_mode);
    EXPECT_FALSE(_live_config->snapshot().demo_mode);
}

TEST_F(SettingsFixture, AccentChoiceRestylesRegisteredControlsTabsAndSwatches) {
    SettingsWindow& w = open();
    auto& general = page<GeneralPage>();
    const auto& swatches = general.swatches();
    ASSERT_EQ(swatches.size(), 7U);
    swatches[2]->click(); // "#3b82f6"
    EXPECT_EQ(w.config().accent_color, "#3b82f6");
    ASSERT_FALSE(_saves.empty());
    EXPECT_EQ(_saves.back().accent_color, "#3b82f6");
    for (std::size_t i = 0; i < swatches.size(); ++i) {
        const std::string own(ui::theme::ACCENT_PRESETS[i].accent);
        EXPECT_EQ(swatches[i]->colour("ring"), i == 2 ? "#ffffff" : own) << i;
    }
    // These checks go through the page reference taken before the click, so an accent change has
    // to restyle the controls in place. A rebuild, as after a theme change, would leave that
    // reference dangling.
    EXPECT_EQ(general.record_button()->colour("fill"), "#3b82f6");
    EXPECT_EQ(general.hotkey_entry()->colour("border"), "#3b82f6");
    EXPECT_EQ(general.demo_switch()->colour("track"), "#3b82f6");
    EXPECT_TRUE(w.tabs()->button("General")->styleSheet().contains("#3b82f6"));
    EXPECT_TRUE(w.close_button()->styleSheet().contains("#3b82f6")); // hover BORDER
}

// Every field of a Config, as a list, so a test can tell which ones a save changed.
std::vector<std::string> changed_fields(const Config& a, const Config& b) {
    // Names come out in the order of the list below and the tests compare whole vectors, so an
    // expected list has to keep that order: hotkey, then terminal_project_id, then
    // terminal_requested_profile.
    std::vector<std::string> out;
// Each use becomes one comparison and puts the field's own name into the result through #f. A
// field added to Config has to be added here too, or a save that changes it by mistake goes
// unnoticed.
#define FIELD(f)                                                                                                       \
    if (!(a.f == b.f)) {                                                                                               \
        out.push_back(#f);                                                                                             \
    }
    FIELD(hotkey);
    FIELD(mode);
    FIELD(model_size);
    FIELD(language);
    FIELD(translate_to_english);
    FIELD(translate_target_language);
    FIELD(device);
    FIELD(gpu_accel_enabled);
    FIELD(microphone_device_id);
    FIELD(microphone_device_name);
    FIELD(cleanup_enabled);
    FIELD(groq_api_key);
    FIELD(widget_position);
    FIELD(widget_opacity);
    FIELD(theme_mode);
    FIELD(accent_color);
    FIELD(always_on_top);
    FIELD(auto_inject);
    FIELD(demo_mode);
    FIELD(history_max_entries);
    FIELD(dismissed_update_version);
    FIELD(terminal_integration_enabled);
    FIELD(terminal_integration_mode);
    FIELD(terminal_project_id);
    FIELD(terminal_requested_profile);
    FIELD(sentry_enabled);
    FIELD(cleanup_provider);
    FIELD(cleanup_base_url);
    FIELD(cleanup_model);
    FIELD(cleanup_prompt);
    FIELD(translation_prompt);
    FIELD(local_timeout_secs);
    FIELD(openai_api_key);
    FIELD(openrouter_api_key);
    FIELD(custom_api_key);
#undef FIELD
    return out;
}

TEST_F(SettingsFixture, GeneralControlsSaveTheirFieldsAtOnce) {
    using Fields = std::vector<std::string>;
    // One action on the page, the full set of fields it may change and, where given, a check of
    // the new value. Naming the full set catches a control that also writes a field belonging to
    // another one.
    struct Case {
        const char* name;
        std::function<void(GeneralPage&)> act;
        Fields changed;
        // Left empty for plain switches, where a changed bool can have just one new value. The
        // loop tests it before the call, because calling an empty std::function throws.
        std::function<void(const Config&)> check;
    };
    const std::vector<Case> cases{
        {"mode",
         [](GeneralPage& p) { p.mode_buttons()->segment("Push to Talk")->click(); },
         {"mode"},
         [](const Config& c) { EXPECT_EQ(c.mode.value(), HotkeyMode::push_to_talk); }},
        {"theme",
         [](GeneralPage& p) { p.theme_buttons()->segment("Light")->click(); },
         {"theme_mode"},
         [](const Config& c) { EXPECT_EQ(c.theme_mode.value(), ThemeMode::light); }},
        {"demo", [](GeneralPage& p) { p.demo_switch()->click(); }, {"demo_mode"}, {}},
        {"auto inject", [](GeneralPage& p) { p.auto_inject_switch()->click(); }, {"auto_inject"}, {}},
        {"terminal", [](GeneralPage& p) { p.terminal_switch()->click(); }, {"terminal_integration_enabled"}, {}},
        {"sentry", [](GeneralPage& p) { p.sentry_switch()->click(); }, {"sentry_enabled"}, {}},
        {"terminal mode",
         [](GeneralPage& p) { p.terminal_mode()->choose("Delegate Task"); },
         {"terminal_integration_mode"},
         [](const Config& c) { EXPECT_EQ(c.terminal_integration_mode, TerminalMode::delegate_task); }},
        {"emptied profile and project, typed hotkey",
         [](GeneralPage& p) {
             // Blank text falls back to "default", while the other two entries only lose their
             // outer spaces. setText() does not emit editingFinished, so the save is asked for
             // directly afterwards.
             p.profile_entry()->setText("  ");
             p.project_entry()->setText("  velto  ");
             p.hotkey_entry()->setText(" alt+f2 ");
             p.save_general();
         },
         {"hotkey", "terminal_project_id", "terminal_requested_profile"},
         [](const Config& c) {
             EXPECT_EQ(c.terminal_requested_profile, "default");
             EXPECT_EQ(c.terminal_project_id, "velto");
             EXPECT_EQ(c.hotkey, "alt+f2");
         }},
        {"a switch during a capture keeps the hotkey",
         [](GeneralPage& p) {
             // During a capture the entry shows a prompt in place of the hotkey. The save made by
             // the switch must not take that prompt for a new hotkey.
             p.record_button()->click();
             p.demo_switch()->click();
             p.stop_hotkey_capture();
         },
         {"demo_mode"},
         {}},
        {"slider at its left end",
         [](GeneralPage& p) { p.opacity_slider()->setValue(0); },
         {"widget_opacity"},
         [](const Config& c) { EXPECT_DOUBLE_EQ(c.widget_opacity, 0.3); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the same values, so none depends on the rows before it. The profile
        // is set to something other than "default" so that the fallback of the emptied entry
        // counts as a change.
        _live_config->replace(Config{});
        _live_config->update([](Config& cfg) { cfg.terminal_requested_profile = "coding"; });
        _saves.clear();
        open();
        const Config before = _window->config();
        c.act(page<GeneralPage>());
        ASSERT_FALSE(_saves.empty());
        EXPECT_EQ(changed_fields(before, _saves.back()), c.changed);
        if (c.check) {
            c.check(_saves.back());
        }
    }
}

TEST_F(SettingsFixture, OpacitySliderPreviewsOnTheWidget) {
    open();
    auto& general = page<GeneralPage>();
    general.opacity_slider()->setValue(0);
    EXPECT_EQ(general.opacity_label()->text(), "30%");
    // Qt keeps the opacity of a window in steps of 1/255, so 0.3 may read back as 76 / 255, about
    // 0.298; hence the tolerance. The saved value does not take that way and is compared as a
    // plain double.
    EXPECT_NEAR(_parent->windowOpacity(), 0.3, 0.01);
    general.opacity_slider()->setValue(14);
    EXPECT_EQ(general.opacity_label()->text(), "100%");
    EXPECT_NEAR(_parent->windowOpacity(), 1.0, 0.01);
    EXPECT_DOUBLE_EQ(_saves.back().widget_opacity, 1.0);
}

// One key event of a capture.
struct Key {
    bool press;
    int key;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    unsigned native = 0; // the X11 key symbol where Qt folds left and right
};

TEST_F(SettingsFixture, HotkeyCaptureTable) {
    const Key ctrl{true, Qt::Key_Control}, shift{true, Qt::Key_Shift}, alt{true, Qt::Key_Alt};
    struct Case {
        const char* name;
        std::vector<Key> keys;
        std::optional<std::string> saved; // nothing: no save
        std::string shown;
    };
    // The saved text has a fixed order of ctrl, shift, alt, whatever the order of the presses:
    // alt, shift, ctrl, K gives ctrl+shift+alt+k. A modifier alone does not end a capture, but
    // Caps Lock counts as an ordinary key and does. A modifier released before the final key is
    // dropped.
    const std::vector<Case> cases{
        {"ctrl shift space",
         {ctrl, shift, {true, Qt::Key_Space, Qt::ControlModifier | Qt::ShiftModifier}},
         "ctrl+shift+space",
         "ctrl+shift+space"},
        {"alt shift ctrl k", {alt, shift, ctrl, {true, Qt::Key_K}}, "ctrl+shift+alt+k", "ctrl+shift+alt+k"},
        {"ctrl alt shift k", {ctrl, alt, shift, {true, Qt::Key_K}}, "ctrl+shift+alt+k", "ctrl+shift+alt+k"},
        {"right-hand modifiers",
         {{true, Qt::Key_Control, {}, 0xffe4}, {true, Qt::Key_Alt, {}, 0xffea}, {true, Qt::Key_J}},
         "ctrl+alt+j",
         "ctrl+alt+j"},
        {"super f9", {{true, Qt::Key_Super_L}, {true, Qt::Key_F9}}, "win+f9", "win+f9"},
        {"meta f9", {{true, Qt::Key_Meta}, {true, Qt::Key_F9}}, "win+f9", "win+f9"},
        {"f8", {{true, Qt::Key_F8}}, "f8", "f8"},
        {"return", {{true, Qt::Key_Return}}, "enter", "enter"},
        {"keypad enter", {{true, Qt::Key_Enter, Qt::KeypadModifier}}, "enter", "enter"},
        {"keypad 5", {{true, Qt::Key_5, Qt::KeypadModifier}}, "5", "5"},
        {"page down", {{true, Qt::Key_PageDown}}, "next", "next"},
        {"escape cancels", {ctrl, {true, Qt::Key_Escape}}, std::nullopt, "alt+f1"},
        {"shift released before a", {shift, {false, Qt::Key_Shift}, {true, Qt::Key_A}}, "a", "a"},
        {"caps lock is a key", {{true, Qt::Key_CapsLock}}, "caps_lock", "caps_lock"},
    };
    // The hotkey that the Escape row has to bring back. Rows before it save other combinations, so
    // that row also relies on the window showing the live value again.
    _live_config->update([](Config& c) { c.hotkey = "alt+f1"; });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        _saves.clear();
        open();
        _window->show();
        auto& general = page<GeneralPage>();
        general.record_button()->click();
        EXPECT_EQ(general.hotkey_entry()->text(), "Press a key combo…");
        for (const Key& k : c.keys) {
            QKeyEvent event(k.press ? QEvent::KeyPress : QEvent::KeyRelease, k.key, k.modifiers, 0, k.native, 0);
            QApplication::sendEvent(general.hotkey_entry(), &event);
        }
        EXPECT_FALSE(general.capturing());
        EXPECT_EQ(general.hotkey_entry()->text().toStdString(), c.shown);
        if (c.saved) {
            // Exactly one save: the modifier presses on the way to the final key must not save
            // half a combination.
            ASSERT_EQ(_saves.size(), 1U);
            EXPECT_EQ(_saves.back().hotkey, *c.saved);
        } else {
            EXPECT_TRUE(_saves.empty());
        }
    }
}

TEST_F(SettingsFixture, CaptureTakesKeysOfAnyWindowAndNothingReachesTheEntry) {
    open();
    _window->show();
    auto& general = page<GeneralPage>();
    general.record_button()->click();
    // A modifier held while the key goes to another window of the application.
    QTest::keyPress(general.hotkey_entry(), Qt::Key_Control);
    EXPECT_EQ(general.held_modifiers(), (std::set<std::string>{"ctrl"}));
    // The key goes to a widget other than the entry and still completes the combination, so the
    // capture has to watch the whole application and not just its own entry.
    QTest::keyClick(_parent.get(), Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(general.hotkey_entry()->text(), "ctrl+q");
    // After the capture keys go where they always went.
    general.hotkey_entry()->setFocus();
    QTest::keyClick(general.hotkey_entry(), Qt::Key_X);
    EXPECT_EQ(general.hotkey_entry()->text(), "ctrl+qx");
}

} // namespace
} // namespace tessivo::test

namespace tessivo::test {
namespace {

// A combination the platform cannot register never replaces the hotkey that works.
TEST_F(SettingsFixture, CaptureRefusesACombinationThePlatformCannotRegister) {
    std::vector<std::string> checked;
    // An empty answer accepts the combination, and other text is the reason for a refusal, which
    // ends up in the message below the entry. The service is replaced before open() so that the
    // window is built with it.
    _services.check_hotkey = [&](const std::string& hotkey, HotkeyMode mode) {
        checked.push_back(hotkey + " " + std::string(to_string(mode)));
        return hotkey == "ctrl+alt+k" ? std::string("another program already holds this key combination")
                                      : std::string();
    };
    _live_config->update([](Config& c) { c.hotkey = "alt+f1"; });
    open();
    _window->show();
    auto& general = page<GeneralPage>();
    // A single press carries both modifiers in its flags, with no modifier presses before it. The
    // combination therefore has to come from the event as well as from the keys known to be held.
    auto capture = [&](Qt::Key key, Qt::KeyboardModifiers modifiers) {
        general.record_button()->click();
        QKeyEvent press(QEvent::KeyPress, key, modifiers);
        QApplication::sendEvent(general.hotkey_entry(), &press);
    };
    capture(Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(checked, std::vector<std::string>{"ctrl+alt+k toggle"});
    EXPECT_TRUE(_saves.empty());
    EXPECT_EQ(general.hotkey_entry()->text(), "alt+f1");
    EXPECT_TRUE(general.hotkey_problem()->isVisible());
    EXPECT_EQ(general.hotkey_problem()->text(), "ctrl+alt+k cannot be used as the hotkey: another program already "
                                                "holds this key combination. The hotkey stays alt+f1.");

    // An accepted capture after a refused one saves as usual and takes the message away, so a
    // refusal does not block the next try.
    capture(Qt::Key_J, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_EQ(_saves.size(), 1U);
    EXPECT_EQ(_saves.back().hotkey, "ctrl+alt+j");
    EXPECT_FALSE(general.hotkey_problem()->isVisible());
}

} // namespace
} // namespace tessivo::test
