/*
 * Paints the level meter and drives its animation. A timer calls draw_frame every ANIM_MS; that
 * empties the amplitude queue, advances the model by one step and asks for a repaint. paintEvent
 * then only reads rectangles and colours from the model, so extra repaints do not speed the
 * animation up.
 */
#include "ui/components/waveform_display.h"

#include "ui/components/theme.h"

#include <QPainter>

namespace tessivo::ui {

WaveformDisplay::WaveformDisplay(QWidget* parent, AmplitudePoll amplitude_queue, bool compact)
    : QWidget(parent), _queue(std::move(amplitude_queue)), _model(compact), _background(theme::bg()) {
    setFixedSize(CANVAS_W, _model.layout().canvas_h);
    setFocusPolicy(Qt::NoFocus);
    // With this attribute Qt does not clear the canvas first, so paintEvent has to fill the whole
    // rectangle before it draws the bars.
    setAttribute(Qt::WA_OpaquePaintEvent);
    _frame_timer.setTimerType(Qt::PreciseTimer);
    _frame_timer.setInterval(ANIM_MS);
    connect(&_frame_timer, &QTimer::timeout, this, &WaveformDisplay::draw_frame);
    draw_frame();
    _frame_timer.start();
}

void WaveformDisplay::set_active(bool active) {
    _model.set_active(active);
}

void WaveformDisplay::draw_frame() {
    std::optional<BandFrame> frame;
    try {
        frame = drain_last_frame(_queue);
    } catch (const std::exception& e) {
        qWarning("Reading the amplitude queue failed: %s", e.what());
    }
    // The queue is drained while idle too, so stale frames do not wait for the next activation;
    // they are just withheld from the model.
    _model.step(_model.active() && frame ? &*frame : nullptr, theme::bg());
    update();
}

void WaveformDisplay::set_background(const std::string& color) {
    _background = color;
    update();
}

void WaveformDisplay::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), theme::qcolor(_background));
    auto fill = [&](const BarRect& r, const std::string& color) {
        p.fillRect(QRect(r.x0, r.y0, r.x1 - r.x0, r.y1 - r.y0), theme::qcolor(color));
    };
    const int segs = _model.layout().n_segs;
    for (int i = 0; i < N_BARS; ++i) {
        for (int j = 0; j < segs; ++j) {
            const std::string& color = _model.segment_fill(i, j);
            fill(_model.segment_rect(i, j), color);
            if (auto mirror = _model.mirror_rect(i, j)) {
                fill(*mirror, color);
            }
        }
        fill(_model.marker_rect(i), _model.marker_fill(i));
    }
}

} // namespace tessivo::ui
