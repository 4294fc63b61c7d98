// An error on the card: a short sentence with "…" in the row, the whole
// message one click away.
#include "support/temp_home.h"
#include "ui/error_details.h"
#include "ui/floating_widget.h"

#include <QApplication>
#include <QClipboard>
#include <QTest>

#include <gtest/gtest.h>

namespace tessivo::ui {
namespace {

// Checks how an error is shortened for the card's row and how the full text is reached from it.
// The first test runs short_error_text() over a table; the second takes one FloatingWidget through
// failure, idle and transcribing. Order matters in the second: the click must open the details
// before the idle state can be seen to close them.
TEST(CardErrors, ShortFormIsTheFirstClauseWithAnEllipsis) {
    // A cut is expected at a colon, an opening parenthesis or a full stop, and the ellipsis marks
    // it. "Nothing detected" has no such place and stays whole, the text with the dash is just
    // trimmed, and one that already has "…" gains no second one.
    const struct {
        const char* message;
        const char* brief;
    } cases[] = {
        {"Model load failed: HTTP 404 from https://huggingface.co/x/y", "Model load failed…"},
        {"No microphone: PortAudio is not available", "No microphone…"},
        {"Transcription timed out (GPU issue) — switched to CPU mode. Try again.", "Transcription timed out…"},
        {"Recording failed. The device went away", "Recording failed…"},
        {"Nothing detected", "Nothing detected"},
        {"  Too short — try again ", "Too short — try again"},
        {"Already shortened…: detail", "Already shortened…"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(short_error_text(c.message).toStdString(), c.brief) << c.message;
    }
}

TEST(CardErrors, TheRowShowsASentenceAndAClickShowsTheWholeMessage) {
    test::TempHome home;
    FloatingWidgetOptions o;
    o.history_file = home.path() / "history.json";
    FloatingWidget card(o);
    card.show();
    const std::string message = "Model load failed: HTTP 404 from https://huggingface.co/Systran/faster-whisper-base/"
                                "resolve/main/model.bin (the repository may be private)";
    card.set_state(State::failure, message);
    QLabel* row = card.sub_text_label();
    ASSERT_TRUE(row->isVisible());
    EXPECT_EQ(row->text(), "Model load failed…");
    EXPECT_FALSE(row->text().contains("http"));
    // The hand cursor tells the user that the row can be clicked.
    EXPECT_EQ(row->cursor().shape(), Qt::PointingHandCursor);

    QTest::mouseClick(row, Qt::LeftButton);
    ErrorDetails* details = card.error_details();
    ASSERT_NE(details, nullptr);
    EXPECT_TRUE(details->isVisible());
    // The details must hold the unshortened message, including the parenthesis that the row drops.
    EXPECT_EQ(details->text_label()->text().toStdString(), message);
    details->copy_button()->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), message);

    // The next state clears the row and closes the details.
    card.set_state(State::idle);
    QApplication::processEvents();
    EXPECT_FALSE(row->isVisible());
    EXPECT_EQ(card.error_details(), nullptr);

    // A note that is not an error is only shortened to fit, and opens nothing.
    card.set_state(State::transcribing, "Downloading model… (~1 min)");
    EXPECT_EQ(row->text(), "Downloading model… (~1 min)");
    QTest::mouseClick(row, Qt::LeftButton);
    EXPECT_EQ(card.error_details(), nullptr);
}

} // namespace
} // namespace tessivo::ui
