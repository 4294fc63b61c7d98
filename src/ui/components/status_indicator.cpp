/*
 * Animates a dot by easing what is shown toward a target that depends on the state. set_state
 * changes the state and restarts the tick; the frame timer calls draw_frame, which computes the
 * target, moves radius and colour part of the way and asks for a repaint if something visible
 * changed. paintEvent draws from those stored values and changes none of them. The done state runs
 * a second, single-shot timer that returns the dot to idle.
 */
#include "ui/components/status_indicator.h"

#include <cmath>

#include "ui/components/animations.h"
#include "ui/components/theme.h"

#include <QMouseEvent>
#include <QPainter>

namespace tessivo::ui {

// The return after the switch covers a value outside the listed states and falls back to the idle
// colour.
std::string_view state_color(State state) {
    switch (state) {
    case State::idle:
        return theme::STATE_IDLE;
    case State::recording:
        return theme::STATE_RECORDING;
    case State::transcribing:
        return theme::STATE_TRANSCRIBING;
    case State::cleaning:
        return theme::STATE_CLEANING;
    case State::done:
        return theme::STATE_DONE;
    case State::failure:
        return theme::STATE_ERROR;
    }
    return theme::STATE_IDLE;
}

StatusIndicator::StatusIndicator(QWidget* parent)
    : QWidget(parent), _displayed_color(theme::STATE_IDLE), _background(theme::bg()) {
    setFixedSize(SIZE, SIZE);
    setFocusPolicy(Qt::NoFocus);
    // Tells Qt not to clear the widget first, which holds because paintEvent fills the whole
    // rectangle.
    setAttribute(Qt::WA_OpaquePaintEvent);
    _done_timer.setSingleShot(true);
    _done_timer.setTimerType(Qt::PreciseTimer);
    _done_timer.setInterval(DONE_FLASH_MS);
    connect(&_done_timer, &QTimer::timeout, this, [this] { set_state(State::idle); });
    _frame_timer.setTimerType(Qt::PreciseTimer);
    _frame_timer.setInterval(animations::FRAME_MS);
    connect(&_frame_timer, &QTimer::timeout, this, &StatusIndicator::draw_frame);
    // Run once by hand so that the first look is ready before the timer's first timeout.
    draw_frame();
    _frame_timer.start();
}

void StatusIndicator::set_state(State state) {
    // Stopped first, or a flash still pending from an earlier done would turn the new state into
    // idle. Setting done again restarts the full 600 ms.
    _done_timer.stop();
    _state = state;
    // Each state starts its animation from the beginning, but radius and colour keep their current
    // values, so the dot glides over instead of jumping.
    _tick = 0;
    if (state == State::done) {
        _done_timer.start();
    }
}

void StatusIndicator::draw_frame() {
    double target_radius = 6.0;
    std::string target_color(state_color(_state));
    bool spinner = false;
    switch (_state) {
    case State::idle:
        break;
    case State::recording:
        // Radius and colour use the same tick and period, so the dot is lightest when it is
        // largest. The target starts at 8, swings between 6 and 10, and repeats every 20 frames,
        // about two thirds of a second.
        target_radius = animations::pulse_value(_tick, 6, 10, 20);
        target_color =
            animations::lerp_color(theme::STATE_RECORDING, "#ff8888", animations::pulse_value(_tick, 0, 1, 20));
        break;
    case State::transcribing:
    case State::cleaning:
        target_radius = 7.0;
        spinner = true;
        break;
    case State::done:
    case State::failure:
        target_radius = 9.0;
        break;
    }

    if (spinner) {
        // Going from transcribing to cleaning keeps the ring and changes its colour at once; the
        // ring is not eased as the dot is.
        if (!_ring) {
            _ring.emplace(Ring{});
            ++_ring_creations;
        }
        _ring->color = target_color;
        _ring->start_angle = animations::spinner_angle(_tick);
    } else {
        _ring.reset();
    }

    // Each frame covers 18 percent of the remaining distance: from 6 toward 9 the radius goes to
    // 6.54, then to about 6.98.
    _displayed_radius += (target_radius - _displayed_radius) * EASE;
    _displayed_color = animations::lerp_color(_displayed_color, target_color, EASE);
    const bool ring_changed =
        _ring.has_value() != _painted_ring.has_value() ||
        (_ring && (_ring->color != _painted_ring->color || _ring->start_angle != _painted_ring->start_angle));
    // Compared with the last painted values, not the last frame's, so tiny steps add up until they
    // are drawn. The initial painted radius of -1 makes the first frame repaint.
    if (ring_changed || _displayed_color != _painted_color || std::abs(_displayed_radius - _painted_radius) > 1e-3) {
        _painted_radius = _displayed_radius;
        _painted_color = _displayed_color;
        _painted_ring = _ring;
        update();
    }
    ++_tick;
}

// Requests its own repaint, because draw_frame does not look at the background.
void StatusIndicator::set_background(const std::string& color) {
    _background = color;
    update();
}

void StatusIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), theme::qcolor(_background));
    p.setRenderHint(QPainter::Antialiasing);
    if (_ring) {
        QPen pen(theme::qcolor(_ring->color), RING_WIDTH);
        pen.setCapStyle(Qt::FlatCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // The box runs from 5 to 31 within the 36 px widget. The 2 px stroke reaches in to radius
        // 12, clear of the dot, whose targets stay at 10 or below.
        const QRectF box(CENTRE - RING_RADIUS, CENTRE - RING_RADIUS, 2 * RING_RADIUS, 2 * RING_RADIUS);
        // Degrees counter-clockwise from three o'clock, in sixteenths.
        p.drawArc(box, static_cast<int>(_ring->start_angle * 16), static_cast<int>(RING_EXTENT * 16));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(theme::qcolor(_displayed_color));
    const double r = _displayed_radius;
    p.drawEllipse(QRectF(CENTRE - r, CENTRE - r, 2 * r, 2 * r));
}

void StatusIndicator::mousePressEvent(QMouseEvent* event) {
    // Other buttons, and a left click without a handler, go to the base class, which lets the
    // parent have them.
    if (event->button() == Qt::LeftButton && on_click) {
        event->accept();
        try {
            on_click();
        } catch (const std::exception& e) {
            qWarning("Status dot click failed: %s", e.what());
        }
        return;
    }
    QWidget::mousePressEvent(event);
}

} // namespace tessivo::ui
