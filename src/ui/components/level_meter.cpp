/*
 * Turns peaks reported by another thread into a bar that jumps up and sinks back. The sink and the
 * meter share one atomic float: the sink raises it to the loudest peak, and each frame takes that
 * value and resets it to zero. The frame then compares it with the decayed bar and repaints if the
 * bar moved.
 */
#include "ui/components/level_meter.h"

#include "ui/components/theme.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tessivo::ui {

LevelMeter::LevelMeter(QWidget* parent) : QWidget(parent) {
    setFixedHeight(10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _frames.setInterval(FRAME_MS);
    connect(&_frames, &QTimer::timeout, this, &LevelMeter::advance_frame);
}

std::function<void(float)> LevelMeter::sink() const {
    // The lambda holds its own share of the atomic and no pointer to the meter, which is why it
    // may outlive the widget.
    return [latest = _latest](float peak) {
        if (!std::isfinite(peak)) {
            return;
        }
        // Keep the loudest block since the last frame, so a short peak is not lost.
        float seen = latest->load(std::memory_order_relaxed);
        // A failed exchange reloads `seen`, so the loop ends once this peak is stored or a louder
        // one is there.
        while (peak > seen && !latest->compare_exchange_weak(seen, peak, std::memory_order_relaxed)) {
        }
    };
}

// Silence, negative and non-finite peaks give an empty bar; 0.1 gives 0.1 / 0.25 = 0.4.
double LevelMeter::fraction_for_peak(double peak) {
    if (!std::isfinite(peak) || peak <= 0.0) {
        return 0.0;
    }
    return std::min(1.0, peak / FULL_SCALE_PEAK);
}

// Clears the atomic too, or a peak left from before the start would show in the first frame.
void LevelMeter::start() {
    _latest->store(0.0f, std::memory_order_relaxed);
    _shown = 0.0;
    update();
    _frames.start();
}

void LevelMeter::stop() {
    _frames.stop();
}

// Lasts while the frame timer is stopped; in a running meter the next frame lets the value fall.
void LevelMeter::set_fraction(double fraction) {
    _shown = std::isfinite(fraction) ? std::clamp(fraction, 0.0, 1.0) : 0.0;
    update();
}

void LevelMeter::set_colours(const std::string& fill, const std::string& track) {
    _fill = fill;
    _track = track;
    update();
}

void LevelMeter::advance_frame() {
    const double target = fraction_for_peak(_latest->exchange(0.0f, std::memory_order_relaxed));
    // In silence a full bar goes 1.0, 0.8, 0.64 and so on; the 21st frame falls below 0.01 and
    // snaps to zero, after about 0.7 seconds.
    const double next = std::max(target, _shown * FALL_PER_FRAME);
    if (std::abs(next - _shown) > 1e-4) {
        _shown = next < 0.01 ? 0.0 : next;
        update();
    }
}

void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF track(0, 0, width(), height());
    const double radius = height() / 2.0;
    // Empty colours are looked up at paint time, so they follow a theme change at the next
    // repaint.
    p.setBrush(theme::qcolor(_track.empty() ? theme::surface() : _track));
    p.drawRoundedRect(track, radius, radius);
    if (_shown > 0.0) {
        QRectF filled = track;
        // A fill narrower than the bar's height would lose its round ends: at 200 by 10, a
        // fraction of 0.02 is 4 px but is drawn 10 px wide.
        filled.setWidth(std::max(static_cast<double>(height()), track.width() * _shown));
        p.setBrush(theme::qcolor(_fill.empty() ? theme::accent() : _fill));
        p.drawRoundedRect(filled, radius, radius);
    }
}

} // namespace tessivo::ui
