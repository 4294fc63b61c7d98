/*
 * Drives a CorrectionDialog with Qt key and mouse events and checks its geometry, its focus and
 * what it reports. The Dialog helper opens one and collects each pair passed to the save callback,
 * so a test compares `saved` with what was typed. The cases cover saving by Return and by button,
 * entries that must not be saved, and leaving without saving.
 */
#include "qt_app.h"
#include "ui/correction_dialog.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tessivo::ui {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The callback captures `this`, so an object must stay where it was constructed. The QPointer
// turns null if the dialog is deleted elsewhere; open() is then false and the destructor deletes
// nothing.
struct Dialog {
    Pairs saved;
    QPointer<CorrectionDialog> dialog;
    explicit Dialog(const std::string& prefill = "") {
        dialog = new CorrectionDialog(
            nullptr, [this](const std::string& w, const std::string& r) { saved.emplace_back(w, r); }, prefill);
    }
    ~Dialog() { delete dialog.data(); }
    bool open() const { return dialog && dialog->isVisible(); }
};

TEST(CorrectionDialog, IsAFixedModalWindow) {
    test::reset_theme();
    Dialog d;
    EXPECT_EQ(d.dialog->windowTitle(), "Add Word Correction");
    EXPECT_EQ(d.dialog->size(), QSize(320, 210));
    // Equal minimum and maximum sizes are what make the window impossible to resize.
    EXPECT_EQ(d.dialog->minimumSize(), d.dialog->maximumSize());
    EXPECT_EQ(d.dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_TRUE(d.open());
    // The window's 320 px less a 16 px margin on both sides.
    EXPECT_EQ(d.dialog->wrong_entry()->width(), 288);
    EXPECT_EQ(d.dialog->save_button()->width(), 80);
    EXPECT_EQ(d.dialog->cancel_button()->width(), 80);
    EXPECT_EQ(d.dialog->wrong_entry()->x(), 16);
    EXPECT_EQ(d.dialog->save_button()->text(), "Save");
    // QRect::right() is x + width - 1, hence the extra 1: with Save at x = 100 and 80 wide,
    // right() is 179, and Cancel at 188 gives 188 - 179 - 1 = 8.
    EXPECT_EQ(d.dialog->cancel_button()->x() - d.dialog->save_button()->geometry().right() - 1, 8);
}

TEST(CorrectionDialog, FocusStartsWhereTheUserTypesNext) {
    // A prefill of blanks counts as a prefill: focus goes to the second entry although the text
    // would be trimmed to nothing.
    for (auto [prefill, second] :
         std::vector<std::pair<std::string, bool>>{{"", false}, {"word", true}, {"  ", true}}) {
        Dialog d(prefill);
        QWidget* expected = second ? d.dialog->right_entry() : d.dialog->wrong_entry();
        // focusWidget() names the child that would have focus, so the check doesn't need the
        // window to be active.
        EXPECT_EQ(d.dialog->focusWidget(), expected) << prefill;
        EXPECT_EQ(d.dialog->wrong_entry()->text().toStdString(), prefill);
        EXPECT_EQ(d.dialog->right_entry()->text(), "");
    }
}

TEST(CorrectionDialog, SavesTrimmedPairOnceAndCloses) {
    Dialog d("  teh ");
    // The prefill is shown untouched; trimming happens on saving.
    EXPECT_EQ(d.dialog->wrong_entry()->text(), "  teh ");
    QTest::keyClicks(d.dialog->right_entry(), " the  ");
    QTest::keyClick(d.dialog->right_entry(), Qt::Key_Return);
    EXPECT_EQ(d.saved, (Pairs{{"teh", "the"}}));
    EXPECT_FALSE(d.dialog->isVisible());
    // Saving again after the dialog has closed must not report the pair twice.
    d.dialog->save();
    EXPECT_EQ(d.saved.size(), 1u);
}

TEST(CorrectionDialog, BlankEntriesKeepItOpen) {
    // One side missing, the other side missing, and both holding only whitespace, a tab included.
    const std::vector<std::pair<std::string, std::string>> cases{{"word", ""}, {"", "word"}, {"  ", " \t"}};
    for (const auto& [wrong, right] : cases) {
        Dialog d;
        d.dialog->wrong_entry()->setText(QString::fromStdString(wrong));
        d.dialog->right_entry()->setText(QString::fromStdString(right));
        // Both ways of saving are tried on the same dialog, so the click must leave it open for
        // the key press.
        QTest::mouseClick(d.dialog->save_button(), Qt::LeftButton);
        QTest::keyClick(d.dialog->right_entry(), Qt::Key_Return);
        EXPECT_TRUE(d.saved.empty()) << wrong << "|" << right;
        EXPECT_TRUE(d.open());
    }
}

TEST(CorrectionDialog, ReturnInTheFirstEntryOnlyMovesOn) {
    Dialog d;
    QTest::keyClicks(d.dialog->wrong_entry(), "recieve");
    // With both entries filled, a save set off by Return would go through and show up in `saved`.
    d.dialog->right_entry()->setText("receive");
    d.dialog->wrong_entry()->setFocus();
    QTest::keyClick(d.dialog->wrong_entry(), Qt::Key_Return); // no default button fires
    EXPECT_TRUE(d.saved.empty());
    EXPECT_TRUE(d.open());
    EXPECT_EQ(d.dialog->focusWidget(), d.dialog->right_entry());

    d.dialog->right_entry()->clear();
    QTest::keyClick(d.dialog->right_entry(), Qt::Key_Return);
    EXPECT_TRUE(d.open());
    QTest::keyClicks(d.dialog->right_entry(), "receive");
    QTest::mouseClick(d.dialog->save_button(), Qt::LeftButton);
    EXPECT_EQ(d.saved, (Pairs{{"recieve", "receive"}}));
}

TEST(CorrectionDialog, CancelAndCloseReportNothing) {
    for (bool use_cancel : {true, false}) {
        Dialog d("a");
        // Both entries are valid, so an empty `saved` shows that leaving did not save, rather than
        // that there was nothing to save.
        d.dialog->right_entry()->setText("b");
        if (use_cancel) {
            QTest::mouseClick(d.dialog->cancel_button(), Qt::LeftButton);
        } else {
            d.dialog->close();
        }
        EXPECT_FALSE(d.open());
        EXPECT_TRUE(d.saved.empty());
    }
}

} // namespace
} // namespace tessivo::ui
