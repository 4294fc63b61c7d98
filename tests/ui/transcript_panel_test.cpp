/*
 * Drives a real transcript panel with synthetic mouse, key and context menu events and compares
 * its rows, history, callbacks, clipboard and painted pixels with what a user would expect. Most
 * tests go through one fixture, which records what the panel hands to its callbacks and puts a
 * known text on the clipboard first, so that an unwanted copy shows. The others build a panel by
 * hand to control the history on disk or the parent widget. History loading, the height fit and
 * the delayed text click finish in the event loop, so tests must let it run before they check
 * those results. Theme and clipboard are shared by the whole process and are set back between
 * tests.
 */
#include "qt_app.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "ui/transcript_panel.h"

#include "core/file_io.h"
#include "core/user_paths.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <fstream>

namespace tessivo::ui {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Member order matters: home and config come before the panel is built and are destroyed after it.
// The callbacks capture this, so a fixture has to stay where it was constructed.
struct PanelFixture {
    test::TempHome home;
    std::vector<std::string> injected;
    Pairs corrections;
    SharedConfig config;
    QWidget window;
    TranscriptPanel* panel = nullptr;

    explicit PanelFixture(bool with_inject = true) {
        test::reset_theme();
        QGuiApplication::clipboard()->setText("before");
        window.resize(280, 280);
        build(with_inject);
    }
    // Menus and dialogs are windows of their own, so they are closed first. The panel is then
    // deleted by hand, while the lists its callbacks write to and the config it points at still
    // exist.
    ~PanelFixture() {
        close_all();
        delete panel;
    }
    // Replaces any earlier panel. Without injection the callback stays default-constructed, and
    // that is how a test puts the panel into its copy-on-click mode.
    void build(bool with_inject) {
        delete panel;
        TranscriptPanel::InjectFn inject;
        if (with_inject) {
            inject = [this](const std::string& text) { injected.push_back(text); };
        }
        panel = new TranscriptPanel(
            &window, inject, [this](const std::string& w, const std::string& r) { corrections.emplace_back(w, r); },
            &config);
    }
    // Needed before any check of sizes, visibility or pixels, since the row heights are fitted by
    // a timer and not while rows are added.
    void show() {
        window.show();
        QTest::qWait(30); // the 10 ms height fit
    }
    static void close_all() {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<CorrectionDialog*>(w) || qobject_cast<PopupMenu*>(w)) {
                w->close();
            }
        }
    }
    // sendEvent delivers synchronously, so the menu can be queried as soon as this returns. For a
    // text box the target has to be its viewport, the widget that gets the mouse events of a
    // scroll area.
    void context_menu(QWidget* target) {
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(2, 2), target->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(target, &event);
    }
    // Needs an open menu, because row_menu() is dereferenced without a check.
    std::vector<std::string> menu_items() {
        std::vector<std::string> out;
        for (auto* b : panel->row_menu()->items()) {
            out.push_back(b->text().toStdString());
        }
        return out;
    }
    // Clicks the menu button that carries the given text, using its position in menu_items() as
    // the index. A failed assertion leaves only this helper, so the calling test carries on.
    void choose(const std::string& item) {
        auto items = menu_items();
        auto it = std::find(items.begin(), items.end(), item);
        ASSERT_NE(it, items.end()) << item;
        QTest::mouseClick(panel->row_menu()->items()[static_cast<std::size_t>(it - items.begin())], Qt::LeftButton);
    }
    std::string clipboard() { return QGuiApplication::clipboard()->text().toStdString(); }
};

// About 10 kB of dictated words.
std::string long_dictation() {
    std::string text;
    // The phrase has 67 characters, so the loop stops after 150 rounds with 10,050 characters.
    while (text.size() < 10000) {
        text += "please move the meeting to Thursday and send the notes to everyone ";
    }
    return text;
}

TEST(TranscriptPanel, ShowsAtMostFiftyRowsNewestFirst) {
    PanelFixture f;
    // One more than the panel shows. Row 0 is then number 51 and row 49 is number 2, while number
    // 1 exists only in the history.
    for (int i = 1; i <= 51; ++i) {
        f.panel->add("transcript " + std::to_string(i));
    }
    ASSERT_EQ(f.panel->row_count(), 50);
    EXPECT_EQ(f.panel->history().size(), 51u);
    EXPECT_EQ(f.panel->row_text(0)->toPlainText(), "transcript 51");
    EXPECT_EQ(f.panel->row_text(49)->toPlainText(), "transcript 2");
    EXPECT_EQ(f.panel->row_time(0)->text().toStdString(), f.panel->history().entries()[0].time_str());
    f.show();
    EXPECT_GE(f.panel->row_time(0)->width(), 36);
    EXPECT_GE(f.panel->row_time(0)->width(), f.panel->row_time(0)->sizeHint().width()); // never clipped

    // Row 3 holds number 48 (51, 50, 49, 48). With that gone, 47 moves up into its place and the
    // last row has room for number 1.
    f.context_menu(f.panel->row(3));
    f.choose("Delete");
    ASSERT_EQ(f.panel->row_count(), 50);
    EXPECT_EQ(f.panel->row_text(3)->toPlainText(), "transcript 47");
    EXPECT_EQ(f.panel->row_text(49)->toPlainText(), "transcript 1"); // the 51st comes into view
    EXPECT_EQ(f.panel->history().size(), 50u);
    // The deletion has changed the history in memory but has not reached the disk yet.
    EXPECT_TRUE(f.panel->history().save_pending());
    EXPECT_FALSE(f.panel->row_menu());
}

TEST(TranscriptPanel, LoadsTheHistoryAndHonoursTheCap) {
    test::TempHome home;
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the panel starts to read it.
        std::ofstream(ensure_dir(user_data_dir()) / "history.json")
            << R"([{"text": "from file", "timestamp": "2024-05-01T09:05:00", "word_count": 2}])";
    }
    QWidget window;
    SharedConfig config;
    config.update([](Config& c) { c.history_max_entries = 3; });
    TranscriptPanel panel(&window, {}, {}, &config);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.history_loaded(); }, 5000));
    ASSERT_EQ(panel.row_count(), 1);
    EXPECT_EQ(panel.row_time(0)->text(), "09:05");
    // One loaded entry and five new ones make six, of which the cap of 3 leaves the newest three.
    for (int i = 0; i < 5; ++i) {
        panel.add("new " + std::to_string(i));
    }
    EXPECT_EQ(panel.row_count(), 3);
    // Text of nothing but blanks is dropped: the count stays the same and "new 4" is still on top.
    panel.add("   ");
    EXPECT_EQ(panel.row_count(), 3);
    EXPECT_EQ(panel.row_text(0)->toPlainText(), "new 4");
    panel.flush_history();
    EXPECT_FALSE(panel.history().save_pending());
}

// The history is read behind the panel: it says so calmly, a transcript that
// arrives meanwhile shows at once, and the file's entries fill in below it.
TEST(TranscriptPanel, HistoryFillsInBehindNewTranscripts) {
    test::TempHome home;
    const auto file = ensure_dir(user_data_dir()) / "history.json";
    {
        std::vector<TranscriptEntry> old;
        // The file lists the newest entry first, so "old 0" has to end up directly below the
        // transcript spoken during loading. Sixty entries of 10 kB each make a file of about 600
        // kB.
        for (int i = 0; i < 60; ++i) {
            old.push_back({"old " + std::to_string(i) + " " + long_dictation(), local_now(), 2, 1.0});
        }
        write_file_atomically(file, dump_history(old));
    }
    QWidget window;
    window.resize(280, 280);
    // Declared after its parent window, so it is destroyed first and leaves the window's child
    // list. In the opposite order the window would delete an object that lives on the stack.
    TranscriptPanel panel(&window);
    window.show();
    // Whatever the loading thread has found cannot have reached the rows yet:
    // it is handed over through this thread's event loop.
    EXPECT_FALSE(panel.history_loaded());
    EXPECT_TRUE(panel.empty_label()->isVisible());
    EXPECT_EQ(panel.empty_label()->text(), "Loading history…");
    panel.add("said while loading");
    ASSERT_EQ(panel.row_count(), 1);
    EXPECT_EQ(panel.row_text(0)->toPlainText(), "said while loading");
    EXPECT_FALSE(panel.empty_label()->isVisible());

    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.history_loaded(); }, 10000));
    // One new and 60 loaded entries give 61 in the history but only 50 rows. Row 0 is the new one,
    // so row 49 shows "old 48".
    ASSERT_EQ(panel.row_count(), TranscriptPanel::MAX_ENTRIES);
    EXPECT_EQ(panel.row_text(0)->toPlainText(), "said while loading");
    EXPECT_TRUE(panel.row_text(1)->toPlainText().startsWith("old 0 "));
    EXPECT_TRUE(panel.row_text(49)->toPlainText().startsWith("old 48 "));
    EXPECT_EQ(panel.history().size(), 61u);

    // Emptied by the History tab: "No transcripts yet", not "Loading…".
    panel.history().clear();
    // The history was changed behind the panel's back, so the rows and the empty label are brought
    // up to date by hand.
    panel.rebuild();
    EXPECT_TRUE(panel.empty_label()->isVisible());
    EXPECT_EQ(panel.empty_label()->text(), "No transcripts yet");
}

TEST(TranscriptPanel, UnusableDataFolderNeverStopsThePanel) {
    test::TempHome home;
    // A regular file stands where the data folder's parent should be, so no folder can be created
    // below it.
    std::ofstream(home.path() / "blocker") << "a file, not a folder";
    test::ScopedEnv data("XDG_DATA_HOME", (home.path() / "blocker").string());
    test::LogCapture logs;
    QWidget window;
    TranscriptPanel panel(&window);
    panel.add("still shown");
    EXPECT_EQ(panel.row_count(), 1);
    // The failed write is logged and does not throw, and the entry stays marked as unsaved.
    panel.flush_history();
    EXPECT_TRUE(logs.contains("[WARNING] tessivo.history: Failed to save history: "));
    EXPECT_TRUE(panel.history().save_pending());
}

TEST(TranscriptPanel, LeftClickInjectsOrCopies) {
    for (bool with_inject : {true, false}) {
        PanelFixture f(with_inject);
        f.panel->add("hello world");
        f.show();
        // The row and its time label act at once, which is why two injections are there before the
        // text box's delayed one arrives.
        for (QWidget* target : {static_cast<QWidget*>(f.panel->row(0)), static_cast<QWidget*>(f.panel->row_time(0))}) {
            QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(3, 3));
        }
        QTest::mouseClick(f.panel->row_text(0)->viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        if (with_inject) {
            EXPECT_EQ(f.injected.size(), 2u); // the text box waits 50 ms for a selection
            QTRY_COMPARE(f.injected.size(), 3u);
            EXPECT_EQ(f.injected, std::vector<std::string>(3, "hello world"));
            EXPECT_EQ(f.clipboard(), "before");
        } else {
            // Does not wait for the text box: the clicks on the row and on the time label are
            // enough to fill the clipboard.
            EXPECT_EQ(f.clipboard(), "hello world");
        }
    }
}

TEST(TranscriptPanel, DraggingSelectsWithoutInjecting) {
    PanelFixture f;
    f.panel->add("alpha beta gamma");
    f.show();
    QWidget* viewport = f.panel->row_text(0)->viewport();
    QTest::mousePress(viewport, Qt::LeftButton, {}, QPoint(1, 5));
    QTest::mouseMove(viewport, QPoint(60, 5));
    QTest::mouseRelease(viewport, Qt::LeftButton, {}, QPoint(60, 5));
    // Well past the 50 ms the text box waits after a click, so an injection wrongly started by the
    // drag would have arrived by now.
    QTest::qWait(120);
    ASSERT_TRUE(f.panel->row_text(0)->textCursor().hasSelection());
    EXPECT_TRUE(f.injected.empty());
}

TEST(TranscriptPanel, AddWordCorrectionPrefillsTheTrimmedSelection) {
    struct Case {
        int from, to; // selection; -1: none
        std::string prefill;
        bool focus_second;
    };
    // In the text below, beta stands at 7 to 10 with blanks around it. Selecting 5 to 12 takes two
    // blanks, the word and one blank, which trims to "beta"; 12 to 17 takes five blanks and trims
    // to nothing. An empty prefill leaves the focus in the first field, a filled one moves it on
    // to the second.
    const std::vector<Case> cases{{5, 12, "beta", true}, {-1, -1, "", false}, {12, 17, "", false}};
    for (const auto& c : cases) {
        PanelFixture f;
        f.panel->add("alpha  beta       gamma");
        if (c.from >= 0) {
            QTextCursor cursor = f.panel->row_text(0)->textCursor();
            cursor.setPosition(c.from);
            cursor.setPosition(c.to, QTextCursor::KeepAnchor);
            // textCursor() returns a copy, so the selection takes effect only once the cursor is
            // set back.
            f.panel->row_text(0)->setTextCursor(cursor);
        }
        f.context_menu(f.panel->row_text(0)->viewport());
        ASSERT_TRUE(f.panel->row_menu());
        f.choose("Add word correction…");
        CorrectionDialog* dialog = f.panel->correction_dialog();
        ASSERT_TRUE(dialog);
        EXPECT_EQ(dialog->wrong_entry()->text().toStdString(), c.prefill);
        // Asked of the dialog and not of the application, so the answer holds even when the window
        // system never activates the window.
        EXPECT_EQ(dialog->focusWidget(), c.focus_second ? dialog->right_entry() : dialog->wrong_entry());
        EXPECT_EQ(dialog->parentWidget(), &f.window);
        dialog->wrong_entry()->setText("teh");
        dialog->right_entry()->setText("the");
        // Return in the second field submits the dialog, and the pair reaches the callback without
        // a click on a button.
        QTest::keyClick(dialog->right_entry(), Qt::Key_Return);
        EXPECT_EQ(f.corrections, (Pairs{{"teh", "the"}}));
    }
}

TEST(TranscriptPanel, RowMenuItemsAndActions) {
    PanelFixture f(false);
    f.panel->add("menu text");
    f.context_menu(f.panel->row_time(0));
    ASSERT_TRUE(f.panel->row_menu());
    EXPECT_EQ(f.menu_items(), (std::vector<std::string>{"Re-inject", "Add word correction…", "Copy", "Delete"}));
    f.choose("Re-inject"); // nothing to inject with: does nothing
    EXPECT_FALSE(f.panel->row_menu());
    // Unlike a left click, the menu item does not fall back to copying when there is nothing to
    // inject with.
    EXPECT_EQ(f.clipboard(), "before");

    f.context_menu(f.panel->row(0));
    f.choose("Copy");
    EXPECT_EQ(f.clipboard(), "menu text");

    // A second fixture beside the first; its constructor puts "before" on the clipboard again.
    PanelFixture g(true);
    g.panel->add("again");
    g.context_menu(g.panel->row_text(0)->viewport());
    g.choose("Re-inject");
    EXPECT_EQ(g.injected, std::vector<std::string>{"again"});
}

TEST(TranscriptPanel, CopyPrefersThePlatformClipboard) {
    struct Case {
        int platform; // 0 none, 1 succeeds, 2 fails, 3 throws
        std::string toolkit;
    };
    // The toolkit clipboard keeps "before" only if the platform copy reports success. A false
    // result and an exception both fall back to the toolkit, as does a missing callback.
    for (const auto& c : std::vector<Case>{{0, "x"}, {1, "before"}, {2, "x"}, {3, "x"}}) {
        PanelFixture f;
        std::vector<std::string> platform;
        if (c.platform) {
            f.panel->platform_copy = [&, mode = c.platform](const std::string& text) {
                if (mode == 3) {
                    throw std::runtime_error("no clipboard owner");
                }
                platform.push_back(text);
                return mode == 1;
            };
        }
        f.panel->copy("x");
        EXPECT_EQ(f.clipboard(), c.toolkit) << c.platform;
        // Mode 3 throws before it records the text, so it counts as zero calls, like mode 0.
        EXPECT_EQ(platform.size(), c.platform == 1 || c.platform == 2 ? 1u : 0u);
    }
}

TEST(TranscriptPanel, RightClickOpensOnlyOneRowMenu) {
    // Qt passes a context menu event that nobody accepts on to the parent, so a count above zero
    // would mean that a row let it through.
    struct Outer : QWidget {
        int menus = 0;
        void contextMenuEvent(QContextMenuEvent*) override { ++menus; }
    } outer;
    test::TempHome home;
    TranscriptPanel panel(&outer);
    panel.add("one");
    panel.add("two");
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(1, 1), QPoint(1, 1));
    QApplication::sendEvent(panel.row(0), &event);
    // A QPointer turns null when its object is deleted, so the check below holds whether the first
    // menu was destroyed or only hidden.
    QPointer<PopupMenu> first = panel.row_menu();
    ASSERT_TRUE(first);
    QApplication::sendEvent(panel.row_text(1)->viewport(), &event);
    EXPECT_NE(panel.row_menu(), first.data());
    EXPECT_TRUE(!first || !first->isVisible());
    EXPECT_EQ(outer.menus, 0);
    panel.row_menu()->close();
}

TEST(TranscriptPanel, ClickingElsewhereClosesTheMenuWithoutAction) {
    PanelFixture f;
    f.panel->add("stay");
    f.show();
    f.context_menu(f.panel->row(0));
    QPointer<PopupMenu> menu = f.panel->row_menu();
    ASSERT_TRUE(menu && menu->isVisible());
    QTest::qWait(20);
    // A press outside the menu, as the window system delivers it.
    const QPoint outside = menu->mapToGlobal(QPoint(menu->width() + 40, menu->height() + 40));
    // The click goes to the menu's own window although the point lies outside it, because an open
    // popup grabs the mouse and receives such presses.
    QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {}, menu->windowHandle()->mapFromGlobal(outside));
    QTRY_VERIFY(!menu || !menu->isVisible());
    EXPECT_TRUE(f.injected.empty());
    EXPECT_EQ(f.clipboard(), "before");
    EXPECT_EQ(f.panel->row_count(), 1);
}

// Renders the widget off screen, so other windows cannot cover it. The position is in image
// pixels, which match widget coordinates at a device pixel ratio of 1.
QColor pixel(QWidget* w, QPoint at) {
    return w->grab().toImage().pixelColor(at);
}

TEST(TranscriptPanel, ThemeRebuildsRowsAccentOnlyTheScrollBar) {
    PanelFixture f;
    // Twelve rows overflow the 280 pixel window, which gives the scroll bar a range and a handle
    // to probe near its top.
    for (int i = 0; i < 12; ++i) {
        f.panel->add("row " + std::to_string(i));
    }
    f.show();
    QFrame* row = f.panel->row(0);
    EXPECT_EQ(pixel(row, {3, row->height() / 2}), QColor("#1a1a30"));
    QScrollBar* bar = f.panel->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(pixel(bar, {bar->width() / 2, 8}), QColor("#a855f7"));

    theme::set_accent("#06b6d4");
    f.panel->refresh_accent();
    EXPECT_EQ(pixel(bar, {bar->width() / 2, 8}), QColor("#06b6d4"));
    EXPECT_EQ(pixel(row, {3, row->height() / 2}), QColor("#1a1a30")); // rows use no accent

    theme::set_mode(ThemeMode::light);
    f.panel->refresh_theme();
    QTest::qWait(30);
    // Fetched again because the theme change builds new rows, and the old pointer must not be used
    // after it.
    row = f.panel->row(0);
    EXPECT_EQ(pixel(row, {3, row->height() / 2}), QColor("#e0e0ea"));
    // Style sheet colours reach the palette only when the widget is polished.
    f.panel->row_time(0)->ensurePolished();
    EXPECT_EQ(f.panel->row_time(0)->palette().color(QPalette::WindowText), QColor("#555570"));
    f.panel->row_text(0)->ensurePolished();
    EXPECT_EQ(f.panel->row_text(0)->palette().color(QPalette::Text), QColor("#1a1a2e"));
    EXPECT_EQ(pixel(f.panel->viewport(), {f.panel->viewport()->width() / 2, f.panel->viewport()->height() - 2}),
              QColor("#f0f0f5"));
    // The mode and accent are global, and the tests that build a panel without the fixture do not
    // reset them.
    test::reset_theme();
}

TEST(TranscriptPanel, RowsGrowToEveryWrappedLine) {
    PanelFixture f;
    f.panel->add("short");
    f.panel->add(std::string(
        "a transcript long enough to wrap over several lines of the narrow panel, word after word after word"));
    // Added last, so this is row 0, the sentence is row 1 and "short" is row 2. With no blank to
    // break at, the word must wrap inside itself to reach two lines.
    f.panel->add("averyveryveryveryveryveryveryveryveryveryverylongwordwithoutanyspaceatallinside");
    f.show();
    const int line = f.panel->row_text(2)->fontMetrics().lineSpacing();
    QTRY_VERIFY(f.panel->row_text(1)->height() >= 3 * line);
    EXPECT_GE(f.panel->row_text(0)->height(), 2 * line);
    EXPECT_LT(f.panel->row_text(2)->height(), 2 * line);
    for (int i = 0; i < 3; ++i) {
        QTextEdit* text = f.panel->row_text(i);
        // The extra pixel allows for rounding between the document's fractional height and the
        // widget's whole pixels.
        EXPECT_GE(text->viewport()->height() + 1, static_cast<int>(text->document()->size().height())) << i;
    }
}

} // namespace
} // namespace tessivo::ui
