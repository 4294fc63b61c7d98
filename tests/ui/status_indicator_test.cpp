/*
 * Checks a StatusIndicator's radius, colour, ring and timers, mostly by stepping its frames by
 * hand. set_state puts the tick back to 0 and draw_frame then eases the shown values toward the
 * state's look, so tests set a state, step a number of frames and compare. The done flash runs on
 * real time instead, so its tests spin the event loop and measure with a clock.
 */
#include "qt_app.h"
#include "ui/components/status_indicator.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace tessivo::ui {
namespace {

// The frame timer is stopped so that each test steps frames itself.
struct Indicator {
    StatusIndicator widget;
    Indicator() { widget.frame_timer().stop(); }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            widget.draw_frame();
        }
    }
};

TEST(StatusIndicator, StartsIdleWithTheFirstFrameDrawn) {
    test::reset_theme();
    // The frame timer is left running here, but nothing runs the event loop, so the tick of 1
    // comes from the frame drawn by the constructor.
    StatusIndicator widget;
    EXPECT_EQ(widget.size(), QSize(36, 36));
    EXPECT_EQ(widget.state(), State::idle);
    EXPECT_EQ(widget.tick(), 1);
    EXPECT_DOUBLE_EQ(widget.displayed_radius(), 6.0);
    EXPECT_EQ(widget.displayed_color(), "#22c55e");
    EXPECT_FALSE(widget.ring());
    EXPECT_TRUE(widget.frame_timer().isActive());
    EXPECT_EQ(widget.frame_timer().interval(), 33);
    EXPECT_EQ(widget.focusPolicy(), Qt::NoFocus);
}

TEST(StatusIndicator, EasesEighteenPercentOfTheGapPerFrame) {
    Indicator ind;
    ind.widget.set_state(State::failure);
    EXPECT_EQ(ind.widget.tick(), 0);
    // From idle's 6 toward failure's 9: 6 + 0.18 * 3 = 6.54, then 6.54 + 0.18 * 2.46 = 6.9828, and
    // so on. The change of state itself doesn't move the radius.
    const std::vector<double> radii{6.54, 6.9828, 7.346, 7.6437};
    for (double r : radii) {
        ind.frames(1);
        EXPECT_NEAR(ind.widget.displayed_radius(), r, 1e-3);
    }
    ind.frames(200);
    // The radius is a double and closes its gap. Colour channels are cut to whole numbers, so with
    // 5 left to rise a step of 0.18 * 5 = 0.9 adds nothing.
    EXPECT_NEAR(ind.widget.displayed_radius(), 9.0, 1e-9);
    // Red rises from 0x22 and stops 5 short of 0xef; green and blue fall and arrive.
    EXPECT_EQ(ind.widget.displayed_color(), "#ea4444");
}

TEST(StatusIndicator, EachStateHasItsLook) {
    // Steady states have equal radius bounds; recording has a range because it keeps pulsing.
    struct Case {
        State state;
        double radius_lo, radius_hi;
        const char* ring; // nullptr: no ring
    };
    const std::vector<Case> cases{
        {State::idle, 6.0, 6.0, nullptr},           {State::recording, 6.0, 10.0, nullptr},
        {State::transcribing, 7.0, 7.0, "#f59e0b"}, {State::cleaning, 7.0, 7.0, "#3b82f6"},
        {State::done, 9.0, 9.0, nullptr},           {State::failure, 9.0, 9.0, nullptr},
    };
    Indicator ind;
    for (const auto& c : cases) {
        // Starting each case from a drawn ring makes the states without one prove that they remove
        // it.
        ind.widget.set_state(State::transcribing);
        ind.frames(3);
        ind.widget.set_state(c.state);
        // After 120 frames 0.82^120 of the gap is left, far below the 0.01 allowed.
        ind.frames(120);
        EXPECT_GE(ind.widget.displayed_radius(), c.radius_lo - 0.01) << static_cast<int>(c.state);
        EXPECT_LE(ind.widget.displayed_radius(), c.radius_hi + 0.01) << static_cast<int>(c.state);
        // ASSERT, since the lines below read through ring() and need it to hold a value.
        ASSERT_EQ(ind.widget.ring().has_value(), c.ring != nullptr) << static_cast<int>(c.state);
        if (c.ring) {
            EXPECT_EQ(ind.widget.ring()->color, c.ring);
        }
    }
}

TEST(StatusIndicator, RecordingPulsesFromTheMidpointRisingFirst) {
    Indicator ind;
    ind.widget.set_state(State::recording);
    ind.frames(1); // target at tick 0: radius 8, colour half way to #ff8888
    // The pulse between 6 and 10 starts at its midpoint of 8, so the first frame covers 18 % of a
    // gap of 2.
    EXPECT_NEAR(ind.widget.displayed_radius(), 6.0 + 2.0 * 0.18, 1e-9);
    // Same state again restarts the pulse at tick 0.
    ind.frames(7);
    ind.widget.set_state(State::recording);
    EXPECT_EQ(ind.widget.tick(), 0);
    ind.frames(200); // ends on tick 199 → phase 0.95 of the period
    // The bounds are strict because each frame covers only part of the way to a target within 6 to
    // 10, so the shown radius lags behind and never reaches either end.
    EXPECT_GT(ind.widget.displayed_radius(), 6.0);
    EXPECT_LT(ind.widget.displayed_radius(), 10.0);
}

TEST(StatusIndicator, RingIsKeptBetweenTranscribingAndCleaning) {
    Indicator ind;
    ind.widget.set_state(State::transcribing);
    ind.frames(1);
    ASSERT_TRUE(ind.widget.ring());
    EXPECT_EQ(ind.widget.ring()->color, "#f59e0b");
    EXPECT_DOUBLE_EQ(ind.widget.ring()->start_angle, 0.0);
    // The first frame was drawn at tick 0; these two use ticks 1 and 2, hence 2 * 6 = 12.
    ind.frames(2);
    EXPECT_DOUBLE_EQ(ind.widget.ring()->start_angle, 12.0); // 6° per frame

    ind.widget.set_state(State::cleaning);
    EXPECT_EQ(ind.widget.ring()->color, "#f59e0b"); // until the next frame
    ind.frames(1);
    EXPECT_EQ(ind.widget.ring()->color, "#3b82f6");
    // Going from one ring state to the other recolours the existing ring; only a state without a
    // ring, as below, makes the next one count as new.
    EXPECT_EQ(ind.widget.ring_creations(), 1);

    ind.widget.set_state(State::done);
    ind.frames(1);
    EXPECT_FALSE(ind.widget.ring());
    ind.widget.set_state(State::cleaning);
    ind.frames(1);
    EXPECT_EQ(ind.widget.ring_creations(), 2);
}

TEST(StatusIndicator, DoneFlashReturnsToIdleAfter600Ms) {
    StatusIndicator widget;
    QElapsedTimer clock;
    // Started before set_state, so the elapsed time can't come out shorter than the flash itself.
    clock.start();
    widget.set_state(State::done);
    EXPECT_TRUE(widget.done_pending());
    EXPECT_LE(widget.done_remaining_ms(), 600);
    // Runs the event loop while polling, which the flash timer needs to fire; the 5 s is only a
    // limit for slow machines.
    QTRY_COMPARE_WITH_TIMEOUT(widget.state(), State::idle, 5000);
    EXPECT_GE(clock.elapsed(), 600);
    EXPECT_FALSE(widget.done_pending());
}

TEST(StatusIndicator, AnyStateCancelsTheDoneFlash) {
    for (State next : {State::idle, State::recording, State::transcribing, State::cleaning, State::failure}) {
        StatusIndicator widget;
        widget.set_state(State::done);
        widget.set_state(next);
        EXPECT_FALSE(widget.done_pending());
        // One state is also watched past the 600 ms, to show that no leftover timer turns it back
        // to idle; the others rely on the pending flag.
        if (next == State::recording) {
            QTest::qWait(700);
            EXPECT_EQ(widget.state(), State::recording);
        }
    }
}

TEST(StatusIndicator, SecondDoneRestartsTheFlash) {
    StatusIndicator widget;
    widget.set_state(State::done);
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    widget.set_state(State::done);
    // Had the first flash kept running, about 300 of its 600 ms would be left here.
    EXPECT_GT(widget.done_remaining_ms(), 500);
    QTRY_COMPARE_WITH_TIMEOUT(widget.state(), State::idle, 5000);
    EXPECT_GE(clock.elapsed(), 600);
}

TEST(StatusIndicator, LeftClickCallsTheOwner) {
    StatusIndicator widget;
    int clicks = 0;
    widget.on_click = [&] { ++clicks; };
    QTest::mouseClick(&widget, Qt::LeftButton);
    // The right button must not count, so the total stays at 1.
    QTest::mouseClick(&widget, Qt::RightButton);
    EXPECT_EQ(clicks, 1);
}

} // namespace
} // namespace tessivo::ui
