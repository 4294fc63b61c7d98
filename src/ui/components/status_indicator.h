#pragma once

#include "core/pipeline/state.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessivo::ui {

// The colour (#rrggbb) that stands for a dictation state, wherever it is shown.
std::string_view state_color(State state);

// The animated status dot of the floating widget: steady green when idle,
// pulsing red while recording, a spinner ring while transcribing or cleaning,
// a short green flash when done. GUI thread only; owned by its Qt parent.
class StatusIndicator : public QWidget {
    Q_OBJECT
public:
    static constexpr int SIZE = 36;
    static constexpr int DONE_FLASH_MS = 600;
    static constexpr double EASE = 0.18;
    static constexpr double RING_RADIUS = 13.0;
    static constexpr double RING_WIDTH = 2.0;
    static constexpr double RING_EXTENT = 270.0;
    static constexpr double CENTRE = SIZE / 2.0;

    // The spinner ring as last placed: target colour and start angle in degrees.
    struct Ring {
        std::string color;
        double start_angle = 0.0;
    };

    explicit StatusIndicator(QWidget* parent = nullptr);

    void set_state(State state);
    State state() const { return _state; }

    // One animation frame (the frame timer calls it every FRAME_MS): eases the
    // dot toward the state's look, places the ring, repaints, advances tick.
    void draw_frame();

    // The canvas background (BG at construction; owners re-colour it on a theme switch).
    void set_background(const std::string& color);

    // Called on a left click (the widget toggles recording).
    std::function<void()> on_click;

    long long tick() const { return _tick; }
    double displayed_radius() const { return _displayed_radius; }
    const std::string& displayed_color() const { return _displayed_color; }
    const std::optional<Ring>& ring() const { return _ring; }
    // How many times the ring was created (it is kept while the spinner runs).
    int ring_creations() const { return _ring_creations; }
    bool done_pending() const { return _done_timer.isActive(); }
    int done_remaining_ms() const { return _done_timer.remainingTime(); }
    QTimer& frame_timer() { return _frame_timer; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    State _state = State::idle;
    long long _tick = 0;
    QTimer _done_timer;
    QTimer _frame_timer;
    std::string _displayed_color;
    double _displayed_radius = 6.0;
    std::optional<Ring> _ring;
    int _ring_creations = 0;
    // What the last repaint showed; a frame that changes nothing visible is not repainted.
    double _painted_radius = -1.0;
    std::string _painted_color;
    std::optional<Ring> _painted_ring;
    std::string _background;
};

} // namespace tessivo::ui
