/*
 * Steps the waveform model frame by frame and checks its bar heights, peaks, scaling and colours,
 * then checks the widget that feeds the model from a queue and paints it. A frame passes from the
 * queue through draw_frame() into the model's step(), which sets a target per bar, eases the bar
 * towards it and recolours the segments; a null frame means that no input came. Since the scaling
 * remembers earlier frames, cases that must not affect each other get a fresh model. The widget
 * tests stop the frame timer, so the model advances only when a test draws.
 */
#include "qt_app.h"
#include "ui/amplitude_source.h"
#include "ui/components/theme.h"
#include "ui/components/waveform_display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>

namespace tessivo::ui {
namespace {

// Passed to step() as the colour of unlit segments. It is also the dark theme's background, so the
// painted pixels can be compared with it.
const std::string BG = "#0f0f1a";

BandFrame flat(float value) {
    BandFrame f;
    f.fill(value);
    return f;
}

// Every other band is zero. A loud_bar of -1 leaves out the second value, which otherwise sets the
// level that the first one is scaled against.
BandFrame single(int bar, float value, int loud_bar = -1, float loud = 0.0f) {
    BandFrame f{};
    f[bar] = value;
    if (loud_bar >= 0) {
        f[loud_bar] = loud;
    }
    return f;
}

TEST(WaveformModel, Geometry) {
    WaveformModel full(false), compact(true);
    // Bars are 4 pixels wide and repeat every 6, so bar 29 covers 174 to 178. Segments are 3
    // pixels high and repeat every 4: compact segment 4 starts at 21 - 4 * 4 = 5. In the full
    // layout segment 6 starts at 33 - 24 = 9 and its mirror at 38 + 24 = 62.
    const std::vector<std::pair<BarRect, BarRect>> cases{
        {compact.segment_rect(0, 0), {0, 21, 4, 24}},    {compact.segment_rect(2, 1), {12, 17, 16, 20}},
        {compact.segment_rect(29, 4), {174, 5, 178, 8}}, {compact.marker_rect(0), {0, 1, 4, 4}},
        {full.segment_rect(0, 0), {0, 33, 4, 36}},       {*full.mirror_rect(0, 0), {0, 38, 4, 41}},
        {full.segment_rect(1, 6), {6, 9, 10, 12}},       {*full.mirror_rect(1, 6), {6, 62, 10, 65}},
        {full.marker_rect(3), {18, 5, 22, 8}},
    };
    for (const auto& [actual, expected] : cases) {
        EXPECT_EQ(actual, expected) << actual.x0 << "," << actual.y0 << "," << actual.x1 << "," << actual.y1;
    }
    // Only the full layout has a mirrored half; the compact one returns an empty optional.
    EXPECT_FALSE(compact.mirror_rect(0, 0));
    EXPECT_EQ(compact.segment_fill(0, 0), "#2d2d50");
    EXPECT_EQ(full.marker_fill(29), "#2d2d50");
    EXPECT_DOUBLE_EQ(compact.smooth(0), 1.0);
    EXPECT_DOUBLE_EQ(full.peak(0), 2.0);
}

TEST(WaveformModel, FirstLoudFrameRaisesEveryBar) {
    for (bool compact : {true, false}) {
        WaveformModel m(compact);
        m.set_active(true);
        const double max_h = m.layout().max_h;
        const double start = m.smooth(0);
        const BandFrame loud = flat(5.0f);
        m.step(&loud, BG);
        for (int i = 0; i < N_BARS; ++i) {
            // The lower 15 bars reach the full height at equal input, while the upper ones are
            // held back a little, down to 90 % at bar 29.
            if (i < 15) {
                EXPECT_DOUBLE_EQ(m.target(i), max_h) << i;
            } else {
                EXPECT_GE(m.target(i), 0.9 * max_h - 1e-9) << i;
                EXPECT_LE(m.target(i), max_h) << i;
            }
            // One step covers 55 % of the way to the target. For the compact layout that is 1 +
            // (20 - 1) * 0.55 = 11.45.
            EXPECT_NEAR(m.smooth(i), start + (m.target(i) - start) * 0.55, 1e-9);
        }
        EXPECT_NEAR(m.target(29), 0.9 * max_h, 1e-9);
        if (compact) {
            EXPECT_NEAR(m.smooth(0), 11.45, 1e-9);
            // 11.45 px lights the three lower segments fully and leaves the rest dark.
            EXPECT_EQ(m.segment_fill(0, 0), "#22c55e");
            EXPECT_EQ(m.segment_fill(0, 2), "#22c55e");
            EXPECT_EQ(m.segment_fill(0, 3), BG);
            EXPECT_EQ(m.marker_fill(0), BG);
        }
        // The scaling keeps the raw band value, not a height in pixels.
        EXPECT_DOUBLE_EQ(m.global_max(), 5.0);
    }
}

TEST(WaveformModel, BarsFallToThePulseFloorWithoutInput) {
    for (bool compact : {true, false}) {
        WaveformModel m(compact);
        const double base = m.layout().idle_base;
        m.set_active(true);
        const BandFrame loud = flat(1.0f);
        m.step(&loud, BG);
        double previous = m.smooth(7);
        m.step(nullptr, BG);
        // The very first step without input already takes 20 % off; there is no hold for the bars,
        // only for the peaks.
        EXPECT_NEAR(m.smooth(7), previous * 0.8, 1e-9);
        for (int frame = 0; frame < 300; ++frame) {
            m.step(nullptr, BG);
            // From 11.45 px the fall alone would pass below the compact floor of 1 px after 11
            // steps, so from frame 20 on only the slow pulse of up to 1.5 px is left.
            if (frame < 20) {
                continue; // still falling by 20 % per frame
            }
            for (int i = 0; i < N_BARS; ++i) {
                ASSERT_GE(m.smooth(i), base - 1e-9);
                ASSERT_LE(m.smooth(i), base + 1.5 + 1e-9);
                // The floor acts on the drawn height only; the target itself does go to zero.
                EXPECT_DOUBLE_EQ(m.target(i), 0.0);
            }
        }
        // The lowest segment keeps glowing faintly, never fully dark or fully lit.
        EXPECT_NE(m.segment_fill(0, 0), BG);
        EXPECT_NE(m.segment_fill(0, 0), "#22c55e");
    }
}

TEST(WaveformModel, GatesAgainstTheLoudestBand) {
    struct Case {
        int bar;
        float raw;
        bool lit;
    };
    // The loudest band holds 50: the gate is 5.0 for bar 0, 1.0 for bar 29.
    const std::vector<Case> cases{
        {0, 5.0f, false},  {0, 5.01f, true}, {29, 1.0f, false}, {29, 1.01f, true},
        {15, 2.9f, false}, {15, 3.0f, true}, {29, 0.0f, false},
    };
    for (const auto& c : cases) {
        WaveformModel m(true);
        m.set_active(true);
        // The 50 goes into a neighbouring bar, never the one under test, which would overwrite its
        // value.
        const BandFrame frame = single(c.bar, c.raw, c.bar == 1 ? 2 : 1, 50.0f);
        m.step(&frame, BG);
        EXPECT_EQ(m.target(c.bar) > 0.0, c.lit) << c.bar << " " << c.raw;
    }
}

TEST(WaveformModel, PeakHoldsTwelveFramesThenFades) {
    WaveformModel m(true);
    m.set_active(true);
    const BandFrame loud = flat(2.0f);
    m.step(&loud, BG);
    const double top = m.peak(3);
    EXPECT_DOUBLE_EQ(top, m.smooth(3));
    // The hold starts at 12 with the frame that set the peak, so the next 12 silent steps leave it
    // alone and the 13th is the first to fade. Here the peak goes from 11.45 to 10.534 and then to
    // about 9.69.
    EXPECT_EQ(m.hold(3), 12);
    for (int frame = 1; frame <= 12; ++frame) {
        m.step(nullptr, BG);
        EXPECT_DOUBLE_EQ(m.peak(3), top) << frame;
    }
    m.step(nullptr, BG);
    EXPECT_DOUBLE_EQ(m.peak(3), top * 0.92);
    m.step(nullptr, BG);
    EXPECT_DOUBLE_EQ(m.peak(3), top * 0.92 * 0.92);
}

TEST(WaveformModel, PeakMarkerLightsOnlyAboveTheSegments) {
    WaveformModel compact(true), full(false);
    compact.set_active(true);
    full.set_active(true);
    const BandFrame loud = flat(3.0f);
    bool full_lit = false;
    for (int frame = 0; frame < 40; ++frame) {
        compact.step(&loud, BG);
        full.step(&loud, BG);
        for (int i = 0; i < N_BARS; ++i) {
            // The compact bars can get as close to 20 px as they like but not beyond, so their
            // marker has no room to light under this input.
            ASSERT_LE(compact.smooth(i), 20.0);
            ASSERT_EQ(compact.marker_fill(i), BG); // 20 px is where the compact marker starts
        }
        // Collected over all frames, so it is enough for the marker to have been lit once.
        full_lit = full_lit || full.marker_fill(0) != BG;
    }
    EXPECT_TRUE(full_lit);
    EXPECT_GT(full.peak(0), 30.85);
    EXPECT_EQ(full.marker_fill(0), "#ef4444");
}

TEST(WaveformModel, SetActiveFalseResetsTheScalingOnly) {
    WaveformModel m(true);
    m.set_active(true);
    const BandFrame loud = flat(4.0f);
    m.step(&loud, BG);
    const double smooth = m.smooth(5), peak = m.peak(5);
    m.set_active(false);
    // The maxima restart at a small positive value and not at zero.
    EXPECT_DOUBLE_EQ(m.global_max(), 0.001);
    EXPECT_DOUBLE_EQ(m.band_max(5), 0.001);
    EXPECT_DOUBLE_EQ(m.noise_floor(5), 0.0);
    // The heights stay, so the bars glide down from where they were instead of jumping.
    EXPECT_DOUBLE_EQ(m.smooth(5), smooth);
    EXPECT_DOUBLE_EQ(m.peak(5), peak);
    m.set_active(true);
    const BandFrame quiet = flat(0.01f);
    m.step(&quiet, BG);
    // The old maximum of 4.0 no longer counts. The cast is needed because 0.01f widened to double
    // differs from the double 0.01.
    EXPECT_DOUBLE_EQ(m.global_max(), static_cast<double>(0.01f)); // scaled from scratch
}

TEST(WaveformModel, IdleWaveTravelsUnderABell) {
    WaveformModel m(true);
    m.step(nullptr, BG);
    // A new model is inactive, so a null frame draws the idle wave: between 1 and 8 px at the
    // centre bar, approached by 12 % per step.
    const double target15 = 1.0 + 7.0 * (0.5 + 0.5 * std::sin(15 * IDLE_FREQ));
    EXPECT_NEAR(m.target(15), target15, 1e-9);
    EXPECT_NEAR(m.smooth(15), 1.0 + (target15 - 1.0) * 0.12, 1e-9);
    // Lets the slow easing settle before the amplitudes are measured.
    for (int frame = 0; frame < 200; ++frame) {
        m.step(nullptr, BG);
    }
    double edge = 0.0, middle = 0.0;
    for (int i = 0; i < N_BARS; ++i) {
        // While idle the peaks simply follow the bars, so no marker separates from them.
        EXPECT_DOUBLE_EQ(m.peak(i), m.smooth(i));
        EXPECT_EQ(m.marker_fill(i), BG);
    }
    for (int frame = 0; frame < 100; ++frame) { // one cycle: the envelope decides the amplitude
        m.step(nullptr, BG);
        edge = std::max(edge, m.smooth(0));
        middle = std::max(middle, m.smooth(15));
    }
    EXPECT_GT(middle, 6.0);
    EXPECT_LT(edge, 3.0);
}

struct FakeQueue {
    std::deque<AmplitudeItem> items;
    // The returned function keeps a pointer to this queue, which therefore has to outlive the
    // display. Each call takes one item from the front and returns false once nothing is left.
    AmplitudePoll poll() {
        return [this](AmplitudeItem& out) {
            if (items.empty()) {
                return false;
            }
            out = items.front();
            items.pop_front();
            return true;
        };
    }
};

TEST(WaveformDisplay, OnlyTheLastQueuedFrameCounts) {
    test::reset_theme();
    FakeQueue queue;
    WaveformDisplay display(nullptr, queue.poll(), true);
    display.frame_timer().stop();
    EXPECT_EQ(display.size(), QSize(178, 28));
    EXPECT_EQ(display.model().tick(), 1); // the first frame is drawn at once
    EXPECT_EQ(display.frame_timer().interval(), 33);

    // Inactive: the queue is drained and discarded.
    queue.items = {{false, flat(9.0f)}, {true, {}}};
    // The items are taken although nothing is shown, so old frames cannot pile up and appear
    // later. Had the 9.0 been used, the maximum would have risen to it.
    display.draw_frame();
    EXPECT_TRUE(queue.items.empty());
    EXPECT_DOUBLE_EQ(display.model().global_max(), 0.001);

    display.set_active(true);
    // The 8.0 is skipped and the 3.0 used. The end marker after it carries no frame and does not
    // displace the last real one.
    queue.items = {{false, single(0, 8.0f)}, {false, single(29, 3.0f)}, {true, {}}};
    display.draw_frame();
    EXPECT_TRUE(queue.items.empty());
    EXPECT_DOUBLE_EQ(display.model().global_max(), 3.0);
    EXPECT_GT(display.model().target(29), 0.0);
    EXPECT_DOUBLE_EQ(display.model().target(0), 0.0);

    // An empty poll function counts as an empty queue.
    EXPECT_EQ(drain_last_frame({}), std::nullopt);
    queue.items = {{true, {}}};
    EXPECT_EQ(drain_last_frame(queue.poll()), std::nullopt);
}

TEST(WaveformDisplay, ReadsTheRecordersQueue) {
    audio::AmplitudeQueue queue;
    // The same expectations as with the fake queue, now through the adapter around the recorder's
    // own queue, whose end marker has its own call.
    WaveformDisplay display(nullptr, amplitude_poll(queue), true);
    display.frame_timer().stop();
    display.set_active(true);
    queue.put(single(0, 8.0f));
    queue.put(single(29, 3.0f));
    queue.put_end_marker();
    display.draw_frame();
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_DOUBLE_EQ(display.model().global_max(), 3.0);
    EXPECT_GT(display.model().target(29), 0.0);
    EXPECT_DOUBLE_EQ(display.model().target(0), 0.0);
}

// Held loud input drives the louder half of the bars to the top: the canvas
// shows each of them lit bottom to top in its segment colours (and, in the
// full layout, mirrored below the centre line), the peak marker above only
// where the bars rise higher than the segments, the background between the
// bars, and the last bar at the canvas's right edge.
TEST(WaveformDisplay, LoudInputLightsTheBarsToTheTop) {
    struct Case {
        bool compact;
        std::vector<std::string> segments; // bottom to top
        std::string marker;
    };
    const std::string G = "#22c55e", A = "#f59e0b", R = "#ef4444";
    const std::vector<Case> cases{
        {true, {G, G, G, A, R}, BG},
        {false, {G, G, G, G, A, A, R}, R},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.compact ? "compact" : "full");
        test::reset_theme();
        audio::AmplitudeQueue queue;
        WaveformDisplay display(nullptr, amplitude_poll(queue), c.compact);
        display.frame_timer().stop();
        display.set_active(true);
        // Each frame is drawn before the next is queued, since a single draw would use only the
        // last of twelve.
        for (int frame = 0; frame < 12; ++frame) {
            queue.put(flat(5.0f));
            display.draw_frame();
        }
        const QImage image = display.grab().toImage();
        const WaveformModel& m = display.model();
        // Samples halfway up the rectangle, so rounding at its edges does not matter.
        auto at = [&](const BarRect& r, int x) { return image.pixelColor(x, (r.y0 + r.y1) / 2).name().toStdString(); };
        // Guards the indexing of the colour list in the loop below.
        ASSERT_EQ(static_cast<int>(c.segments.size()), m.layout().n_segs);
        // Only the first half reaches the full height; the bars above it are held back and may
        // leave their top segment dark.
        for (int bar = 0; bar < N_BARS / 2; ++bar) {
            const int x = m.segment_rect(bar, 0).x0 + 1;
            for (int seg = 0; seg < m.layout().n_segs; ++seg) {
                EXPECT_EQ(at(m.segment_rect(bar, seg), x), c.segments[seg]) << bar << " " << seg;
                if (auto mirror = m.mirror_rect(bar, seg)) {
                    EXPECT_EQ(at(*mirror, x), c.segments[seg]) << bar << " " << seg;
                }
            }
            EXPECT_EQ(at(m.marker_rect(bar), x), c.marker) << bar;
            // The right edge is exclusive: bar 0 covers columns 0 to 3, and column 4 is the first
            // of the gap.
            EXPECT_EQ(at(m.segment_rect(bar, 0), m.segment_rect(bar, 0).x1), BG) << bar; // the gap after it
        }
        // Bar 29 ends at 178, the width of the canvas, so the last column still belongs to it.
        EXPECT_EQ(at(m.segment_rect(N_BARS - 1, 0), image.width() - 1), G);
    }
    test::reset_theme();
}

TEST(WaveformDisplay, SegmentsFadeIntoTheCurrentBackground) {
    test::reset_theme();
    theme::set_mode(ThemeMode::light);
    // Without a poll function the display still runs its idle wave.
    WaveformDisplay display(nullptr, {}, false);
    display.frame_timer().stop();
    EXPECT_EQ(display.size(), QSize(178, 74));
    display.draw_frame();
    // The top segment is unlit and takes the light background, so the colour comes from the theme
    // in force and not from a fixed value.
    EXPECT_EQ(display.model().segment_fill(0, 6), "#f0f0f5");
    // Row 60 lies in the mirror of segment 5, which covers 58 to 61, and column 5 lies between bar
    // 0 and bar 1, which starts at 6.
    const QImage image = display.grab().toImage();
    EXPECT_EQ(image.pixelColor(2, 60), QColor("#f0f0f5")); // bar 0, lower mirror of an unlit segment
    EXPECT_EQ(image.pixelColor(5, 30), QColor("#f0f0f5")); // the gap between bars
    test::reset_theme();
}

} // namespace
} // namespace tessivo::ui
