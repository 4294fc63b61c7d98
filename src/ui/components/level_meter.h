#pragma once

#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace tessivo::ui {

// A horizontal bar that shows a microphone's level while it listens. The
// capture side hands block peaks (0..1) to the function returned by `sink`
// from any thread; the meter reads the latest one on the GUI thread every
// frame, so no call per block crosses threads. The bar is full from a peak of
// 0.25 up, rises at once and falls back smoothly. GUI thread only, except `sink`.
class LevelMeter : public QWidget {
    Q_OBJECT
public:
    static constexpr int FRAME_MS = 33;
    static constexpr double FULL_SCALE_PEAK = 0.25;
    static constexpr double FALL_PER_FRAME = 0.8;

    explicit LevelMeter(QWidget* parent = nullptr);

    // Where the capture thread reports each block's peak. Safe on any thread
    // and after the meter is gone (the value is then ignored).
    std::function<void(float peak)> sink() const;

    // Starts following the sink from an empty bar; `stop` freezes the bar.
    void start();
    void stop();
    bool running() const { return _frames.isActive(); }

    // Shows a fixed fill (0..1), as after a finished test.
    void set_fraction(double fraction);
    double fraction() const { return _shown; }

    // Colours as "#rrggbb"; empty keeps the theme's (ACCENT on SURFACE).
    void set_colours(const std::string& fill, const std::string& track);

    // The fill for a peak: min(1, peak / FULL_SCALE_PEAK).
    static double fraction_for_peak(double peak);

    QSize sizeHint() const override { return {200, 10}; }

    // One frame: take the loudest peak since the last one (the frame timer calls it).
    void advance_frame();
    QTimer& frame_timer() { return _frames; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<std::atomic<float>> _latest = std::make_shared<std::atomic<float>>(0.0f);
    QTimer _frames;
    double _shown = 0.0;
    std::string _fill;
    std::string _track;
};

} // namespace tessivo::ui
