/*
 * Feeds peaks into a LevelMeter through its sink and checks both the fraction it holds and the
 * accent colour it paints. One test runs on the real frame timer with a second thread feeding, one
 * steps the frames by hand for exact values, and one calls a sink whose meter is gone.
 */
#include "qt_app.h"
#include "ui/components/level_meter.h"

#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace tessivo::ui {
namespace {

// How much of the bar's middle row shows the accent colour, as a fraction of its width.
double accent_share(LevelMeter& meter) {
    // Counting in the grabbed image's own pixels keeps the share right at other device pixel
    // ratios. On a 200 px bar at 0.5, about 100 columns match.
    const QImage image = meter.grab().toImage();
    const QColor accent = theme::qcolor(theme::accent());
    int filled = 0;
    for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, image.height() / 2);
        if (std::abs(c.red() - accent.red()) < 8 && std::abs(c.green() - accent.green()) < 8 &&
            std::abs(c.blue() - accent.blue()) < 8) {
            ++filled;
        }
    }
    return static_cast<double>(filled) / image.width();
}

TEST(LevelMeter, FollowsPeaksFedFromAnotherThreadAndFallsBackWhenTheyStop) {
    test::reset_theme();
    LevelMeter meter;
    meter.resize(200, 10);
    meter.start();
    EXPECT_EQ(meter.fraction(), 0.0);
    std::atomic<bool> feeding{true};
    // The thread owns its copy of the sink and reads only the atomic flag, so it never touches the
    // meter object directly.
    std::thread capture([sink = meter.sink(), &feeding] {
        while (feeding) {
            sink(0.125f); // half of full scale
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    QTest::qWait(200);
    EXPECT_NEAR(meter.fraction(), 0.5, 0.01);
    EXPECT_NEAR(accent_share(meter), 0.5, 0.03);
    feeding = false;
    // Joining first ensures that no late peak arrives during the wait for the fall to zero.
    capture.join();
    QTest::qWait(1200);
    EXPECT_EQ(meter.fraction(), 0.0);
    EXPECT_EQ(accent_share(meter), 0.0);
}

TEST(LevelMeter, ALoudBlockBetweenFramesIsNotLostAndFullScaleIsAQuarter) {
    test::reset_theme();
    LevelMeter meter;
    meter.resize(200, 10);
    meter.start();
    meter.frame_timer().stop(); // frames stepped by hand
    auto sink = meter.sink();
    sink(0.9f);
    sink(0.01f); // a quieter block after it, before the next frame
    // The frame uses the loudest peak since the last one: 0.9 / 0.25 is 3.6, capped at 1.0.
    // Keeping only the latest would give 0.04.
    meter.advance_frame();
    EXPECT_EQ(meter.fraction(), 1.0);
    meter.advance_frame(); // nothing new: falling back
    EXPECT_DOUBLE_EQ(meter.fraction(), LevelMeter::FALL_PER_FRAME);
    // 0.1 / 0.25 = 0.4, while 0.3 / 0.25 = 1.2 is capped and a negative peak becomes 0.
    EXPECT_DOUBLE_EQ(LevelMeter::fraction_for_peak(0.1), 0.4);
    EXPECT_DOUBLE_EQ(LevelMeter::fraction_for_peak(0.3), 1.0);
    EXPECT_DOUBLE_EQ(LevelMeter::fraction_for_peak(-1.0), 0.0);
    meter.stop();
    meter.set_fraction(0.4);
    EXPECT_NEAR(accent_share(meter), 0.4, 0.03);
}

TEST(LevelMeter, ASinkOutlivingTheMeterIsHarmless) {
    std::function<void(float)> sink;
    {
        // The meter dies with this block while its sink lives on; the test passes if the calls
        // below return normally, NaN included.
        LevelMeter meter;
        sink = meter.sink();
    }
    sink(0.5f);
    sink(std::numeric_limits<float>::quiet_NaN());
    SUCCEED();
}

} // namespace
} // namespace tessivo::ui
