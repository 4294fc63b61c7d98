// Screenshots of every component in both palettes on a real X server, saved
// as PNG files (TESSIVO_UI_ARTIFACTS) for review; a few pixels are checked so
// that a blank or wrongly coloured window fails.
#include "qt_app.h"
#include "support/temp_home.h"
#include "ui/components/rounded_card.h"
#include "ui/components/status_indicator.h"
#include "ui/components/waveform_display.h"
#include "ui/correction_dialog.h"
#include "ui/transcript_panel.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

namespace tessivo::ui {
namespace {

// The environment variable wins over the temporary directory; mkpath also creates missing parents
// and accepts a directory that exists.
QString artifact_dir() {
    QString dir = qEnvironmentVariable("TESSIVO_UI_ARTIFACTS", QDir::tempPath() + "/tessivo-ui-artifacts");
    QDir().mkpath(dir);
    return dir;
}

// The window's pixels as the X server shows them.
QImage grab_screen(QWidget* window) {
    // qWait runs the event loop, so pending paints can reach the X server before the grab.
    QTest::qWait(150);
    return window->screen()->grabWindow(window->winId()).toImage();
}

// Writes the image at its own size and, for a scale above 1, an enlarged copy as well. The copy's
// suffix is fixed at "_x3" whatever the scale, so callers pass 3.
void save(const QImage& image, const std::string& name, int scale = 1) {
    const QString base = artifact_dir() + "/" + QString::fromStdString(name);
    ASSERT_TRUE(image.save(base + ".png")) << name;
    if (scale > 1) {
        // FastTransformation repeats pixels instead of blending them, so single pixels stay
        // readable when enlarged.
        image.scaled(image.size() * scale, Qt::IgnoreAspectRatio, Qt::FastTransformation).save(base + "_x3.png");
    }
}

// Compares channel by channel, limit included, and ignores alpha: against #22c55e, #28c55e (6 more
// red) passes and #29c55e does not.
bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// A macro rather than a function, so that a failure reports the line of the check and the
// coordinates as written there. The arguments are evaluated again for the failure message, so they
// must have no side effects.
#define EXPECT_PIXEL(image, x, y, color)                                                                               \
    EXPECT_TRUE(near((image).pixelColor(x, y), theme::qcolor(std::string_view(color))))                                \
        << #x "," #y ": " << (image).pixelColor(x, y).name().toStdString() << " != " << (color)

// Each test runs once per theme mode. SetUp resets the theme before choosing the mode, so the
// accent is the start-up one in both runs, and TearDown stops the light palette from leaking into
// later tests. name() adds the mode to the file name so that the two runs don't overwrite each
// other.
class Screenshots : public ::testing::TestWithParam<ThemeMode> {
protected:
    void SetUp() override {
        test::reset_theme();
        theme::set_mode(GetParam());
        _palette = to_string(GetParam());
    }
    void TearDown() override { test::reset_theme(); }
    std::string name(const std::string& component) const { return component + "_" + _palette; }
    // Shows the window on the current background colour, so the theme must be set before the call.
    // The children should be in place already, since the caller grabs the screen straight
    // afterwards.
    QWidget* card(QWidget* window) {
        window->setAttribute(Qt::WA_StyledBackground);
        window->setStyleSheet(QString("background: %1;").arg(theme::qstr(theme::bg())));
        window->move(40, 40);
        window->show();
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return window;
    }

    std::string _palette;
};

TEST_P(Screenshots, StatusIndicator) {
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    row->setContentsMargins(8, 8, 8, 8);
    const std::vector<State> states{State::idle,     State::recording, State::transcribing,
                                    State::cleaning, State::done,      State::failure};
    std::vector<StatusIndicator*> dots;
    for (State s : states) {
        auto* dot = new StatusIndicator(&window);
        // With the timer stopped, only the frames drawn below move the dot, so the picture doesn't
        // depend on timing.
        dot->frame_timer().stop();
        dot->set_state(s);
        // An easing step leaves 82 % of the gap, so after 40 frames about 0.04 % remains and
        // steady states have settled. Recording keeps pulsing with a period of 20 frames, so it is
        // stopped after a quarter of that.
        for (int i = 0; i < (s == State::recording ? 5 : 40); ++i) { // recording near its peak
            dot->draw_frame();
        }
        row->addWidget(dot);
        dots.push_back(dot);
    }
    card(&window);
    const QImage image = grab_screen(&window);
    save(image, name("status_indicator"), 3);
    for (std::size_t i = 0; i < dots.size(); ++i) {
        const QPoint c = dots[i]->geometry().center();
        // One pixel in from the corner of the square widget lies outside the round dot, so the
        // window's background must show there.
        const QPoint corner = dots[i]->geometry().topLeft() + QPoint(1, 1);
        EXPECT_PIXEL(image, corner.x(), corner.y(), theme::bg());
        // Idle and done share this green, so the check holds even if the done flash has run out
        // before the grab.
        if (states[i] == State::idle || states[i] == State::done) {
            EXPECT_PIXEL(image, c.x(), c.y(), "#22c55e");
        }
        if (states[i] == State::transcribing) {
            // The ring's right-hand side, 13 px from the centre (its arc covers 0° after 40 frames).
            const QColor ring = image.pixelColor(dots[i]->geometry().left() + 31, dots[i]->geometry().top() + 18);
            // A tolerance of 40 is wide but still tells amber from both backgrounds: green is 158
            // here, against 15 in the dark one and 240 in the light one.
            EXPECT_TRUE(near(ring, QColor("#f59e0b"), 40)) << ring.name().toStdString();
        }
    }
}

TEST_P(Screenshots, Waveform) {
    std::deque<AmplitudeItem> queue;
    // Hands out the oldest item and removes it; on an empty queue it returns false and leaves
    // `item` as it was.
    auto poll = [&](AmplitudeItem& item) {
        if (queue.empty()) {
            return false;
        }
        item = queue.front();
        queue.pop_front();
        return true;
    };
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(8, 8, 8, 8);
    // The idle displays get an empty poll function and are never set active; the live ones share
    // `poll` and so the same queue.
    auto* idle_c = new WaveformDisplay(&window, {}, true);
    auto* live_c = new WaveformDisplay(&window, poll, true);
    auto* idle_f = new WaveformDisplay(&window, {}, false);
    auto* live_f = new WaveformDisplay(&window, poll, false);
    for (auto* d : {idle_c, live_c, idle_f, live_f}) {
        d->frame_timer().stop();
        column->addWidget(d);
    }
    live_c->set_active(true);
    live_f->set_active(true);
    auto speech = [](int frame) {
        BandFrame f{};
        for (int i = 0; i < N_BARS; ++i) {
            // The sine term keeps the factor between 0.2 and 2.2, so values stay positive, and the
            // exponential lowers the higher bars. In frame 0, bar 0 is 1.2 and bar 1 is 0.887 *
            // (1.2 + 0.644), about 1.64. `frame` shifts the phase so that the shape moves.
            f[i] = static_cast<float>(std::exp(-0.12 * i) * (1.2 + std::sin(i * 0.7 + frame * 0.9)));
        }
        return f;
    };
    for (int frame = 0; frame < 60; ++frame) {
        for (auto* d : {idle_c, idle_f}) {
            d->draw_frame();
        }
        // The item is pushed once per live display, because the first one to draw takes it off the
        // shared queue and would leave the other without input.
        queue.push_back({false, speech(frame)});
        live_c->draw_frame();
        queue.push_back({false, speech(frame)});
        live_f->draw_frame();
    }
    card(&window);
    const QImage image = grab_screen(&window);
    save(image, name("waveform"), 3);
    const QPoint live = live_c->geometry().topLeft();
    EXPECT_PIXEL(image, live.x() + 1, live.y() + 22, "#22c55e");   // bar 0, lowest segment lit
    EXPECT_PIXEL(image, live.x() + 5, live.y() + 22, theme::bg()); // the gap after it
}

TEST_P(Screenshots, TranscriptPanelRowMenuAndDialog) {
    // Declared before the window, so the temporary home outlives the panel inside it.
    test::TempHome home;
    QWidget window;
    window.resize(280, 210);
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(10, 10, 10, 10);
    auto* panel = new TranscriptPanel(&window);
    column->addWidget(panel);
    panel->add("Short line.");
    panel->add("A longer transcript that wraps onto a second and maybe a third line of the row, as they do.");
    // UTF-8 bytes for accented letters and an emoji. The literal is split before the last "e"
    // because a hex escape takes in every hex digit that follows, and "\xa9e" would be read as one
    // number.
    panel->add("Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
               "e \xf0\x9f\x8e\x89");
    for (int i = 0; i < 5; ++i) {
        panel->add("Row number " + std::to_string(i));
    }
    card(&window);
    QTest::qWait(50);
    const QImage image = grab_screen(&window);
    save(image, name("transcript_panel"));
    QFrame* row = panel->row(0);
    const QPoint in_row = row->mapTo(&window, QPoint(3, row->height() / 2));
    EXPECT_PIXEL(image, in_row.x(), in_row.y(), theme::surface());
    const QPoint corner = row->mapTo(&window, QPoint(0, 0));
    // The row's own top-left pixel is cut away by the rounding, whereas the point 3 px in at
    // mid-height lies on its surface.
    EXPECT_PIXEL(image, corner.x(), corner.y(), theme::bg()); // the rounded corner shows the panel

    // The older rows, which wrap over several lines.
    panel->verticalScrollBar()->setValue(panel->verticalScrollBar()->maximum());
    const QImage end_image = grab_screen(&window);
    save(end_image, name("transcript_panel_end"));
    // Eight rows were added and the newest is row 0, so the long transcript, added second, is at
    // index 7 - 1 = 6.
    QTextEdit* wrapped = panel->row_text(6);
    EXPECT_GE(wrapped->height(), 2 * wrapped->fontMetrics().lineSpacing());
    // Back to the top, so that row 0 is in view again when the menu is opened on it.
    panel->verticalScrollBar()->setValue(0);
    QTest::qWait(50);

    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), row->mapToGlobal(QPoint(5, 5)));
    // sendEvent delivers at once, so the event can live on the stack and the menu can be fetched
    // on the next line.
    QApplication::sendEvent(row, &event);
    PopupMenu* menu = panel->row_menu();
    // ASSERT ends the test here instead of letting a null menu reach the calls below.
    ASSERT_TRUE(menu);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    const QImage menu_image = grab_screen(menu);
    save(menu_image, name("row_menu"));
    EXPECT_PIXEL(menu_image, 0, 0, theme::border());
    EXPECT_PIXEL(menu_image, 3, 3, theme::surface());
    menu->close();

    // The constructor shows the dialog itself, so there is no show() call. The window is its
    // parent and deletes it, and the empty callback is enough because nothing is saved here.
    auto* dialog = new CorrectionDialog(&window, {}, "teh");
    // The main window spans x = 40 to 320, so starting at 360 keeps the dialog clear of it.
    dialog->move(360, 40);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    dialog->right_entry()->setText("the");
    const QImage dialog_image = grab_screen(dialog);
    save(dialog_image, name("correction_dialog"));
    EXPECT_EQ(dialog_image.size(), QSize(320, 210));
    EXPECT_PIXEL(dialog_image, 4, 4, theme::bg());
    // The button is 80 px wide, so 30 px left of its centre is about 9 px from its left edge, on
    // the fill and beside the caption.
    const QPoint save_button = dialog->save_button()->geometry().center() - QPoint(30, 0);
    EXPECT_PIXEL(dialog_image, save_button.x(), save_button.y(), theme::accent());
    dialog->close();
}

// The components put together as the collapsed floating card shows them.
TEST_P(Screenshots, RoundedCardWithDotAndSpectrum) {
    QWidget window;
    window.setFixedSize(theme::WIDGET_W, theme::WIDGET_H_COLLAPSED);
    window.setAttribute(Qt::WA_StyledBackground);
    // A colour found in neither palette, so a pixel outside the card can't be mistaken for its
    // fill or outline.
    window.setStyleSheet("background: #010101;");
    auto* card = new RoundedCard(&window, theme::CORNER_RADIUS);
    card->setGeometry(3, 3, theme::WIDGET_W - 6, theme::WIDGET_H_COLLAPSED - 6);
    card->set_fill(theme::bg());
    card->set_outline(theme::border(), 2);
    auto* strip = new RoundedCard(card, theme::CORNER_RADIUS);
    // Inset by the outline's 2 px on the left, right and top, so the strip doesn't paint over it.
    strip->setGeometry(2, 2, card->width() - 4, theme::DRAG_HANDLE_H);
    strip->set_fill(theme::surface());
    strip->set_rounded_corners(true, false);
    auto* dot = new StatusIndicator(card);
    dot->move(10, 2 + theme::DRAG_HANDLE_H + 6);
    dot->frame_timer().stop();
    auto* spectrum = new WaveformDisplay(card, {}, true);
    spectrum->move(10 + StatusIndicator::SIZE + 8, dot->y() + 4);
    spectrum->frame_timer().stop();
    // Only the spectrum is stepped; the dot keeps the first frame, which it drew on construction.
    for (int i = 0; i < 80; ++i) {
        spectrum->draw_frame();
    }
    window.move(40, 40);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QImage image = grab_screen(&window);
    save(image, name("card"), 3);
    // The card starts at (3, 3) in the window, so this is its own pixel (0, 0), cut away by the
    // rounding.
    EXPECT_PIXEL(image, 3, 3, "#010101");                                        // outside the rounded corner
    EXPECT_PIXEL(image, 3, 40, theme::border());                                 // the outline
    EXPECT_PIXEL(image, 20, 60, theme::bg());                                    // inside the card
    EXPECT_PIXEL(image, 40, 12, theme::surface());                               // the title strip
    // The strip starts at 3 + 2 = 5 in both directions, so this is its last row, one pixel in from
    // its left edge.
    EXPECT_PIXEL(image, 6, 3 + 2 + theme::DRAG_HANDLE_H - 1, theme::surface());  // its square bottom corner
    EXPECT_FALSE(near(image.pixelColor(6, 6), theme::qcolor(theme::surface()))); // its rounded top corner
    // The dot widget is 36 px square, so (18, 18) is its middle.
    const QPoint centre = dot->mapTo(&window, QPoint(18, 18));
    EXPECT_PIXEL(image, centre.x(), centre.y(), "#22c55e");
}

// The generated suffix names the mode in test reports; GoogleTest needs these names to be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Palettes, Screenshots, ::testing::Values(ThemeMode::dark, ThemeMode::light),
                         [](const auto& info) { return std::string(to_string(info.param)); });

} // namespace
} // namespace tessivo::ui
