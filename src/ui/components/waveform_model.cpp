/*
 * Turns band frames into bar heights, segment colours and rectangles. Each step first updates the
 * loudness scale, then eases every bar towards a target taken from the live input or from the idle
 * wave, and last converts heights into fills. The scaling state carries over from frame to frame,
 * so the speeds here are per call and depend on step being called at a steady rate.
 */
#include "ui/components/waveform_model.h"

#include "ui/components/animations.h"

#include <algorithm>

namespace tessivo::ui {

std::optional<BandFrame> drain_last_frame(const AmplitudePoll& poll) {
    std::optional<BandFrame> last;
    if (!poll) {
        return last;
    }
    AmplitudeItem item;
    // Later frames overwrite earlier ones, so a backlog costs one animation step, not several. An
    // end marker leaves the frame found before it in place.
    while (poll(item)) {
        if (!item.end) {
            last = item.bands;
        }
    }
    return last;
}

WaveformLayout WaveformLayout::full() {
    return {false,    N_SEGS,     SEG_H,
            SEG_GAP,  MAX_HALF_H, CANVAS_H,
            IDLE_AMP, IDLE_BASE,  {SEG_COLORS.begin(), SEG_COLORS.end()}};
}

WaveformLayout WaveformLayout::compact() {
    return {true,       N_SEGS_C,    SEG_H_C,
            SEG_GAP_C,  MAX_BAR_H_C, CANVAS_H_C,
            IDLE_AMP_C, IDLE_BASE_C, {SEG_COLORS_C.begin(), SEG_COLORS_C.end()}};
}

// The fill table is sized from _layout, which is declared before it and so is already built: 30 *
// 7 = 210 entries in full, 150 in compact.
WaveformModel::WaveformModel(bool compact)
    : _layout(compact ? WaveformLayout::compact() : WaveformLayout::full()),
      _seg_fill(static_cast<std::size_t>(N_BARS * _layout.n_segs), COLOR_IDLE), _marker_fill(N_BARS, COLOR_IDLE) {
    _smooth.fill(_layout.idle_base);
    _peak.fill(_layout.idle_base);
    _band_max.fill(0.001);
    _floor.fill(0.0);
}

void WaveformModel::set_active(bool active) {
    _active = active;
    // Only the scaling is reset. Bar heights stay, so the bars ease into the idle wave instead of
    // jumping.
    if (!active) {
        _global_max = 0.001;
        _band_max.fill(0.001);
        _floor.fill(0.0);
    }
}

// Fractions near either end snap to the exact colour; only 0.05 to 0.95 is blended.
std::string WaveformModel::_fill(double fraction, std::string_view bg, std::string_view color) {
    if (fraction < 0.05) {
        return std::string(bg);
    }
    if (fraction > 0.95) {
        return std::string(color);
    }
    return animations::lerp_color(bg, color, fraction);
}

void WaveformModel::step(const BandFrame* input, std::string_view bg) {
    const WaveformLayout& L = _layout;
    if (_active && input) {
        const double m = *std::max_element(input->begin(), input->end());
        // The maximum follows a louder frame at once and otherwise falls by 1% a frame. The lower
        // limit of 0.001 keeps it above zero in silence.
        _global_max = m > _global_max ? m : std::max(0.001, 0.99 * _global_max);
    }
    for (int i = 0; i < N_BARS; ++i) {
        double& smooth = _smooth[i];
        double& peak = _peak[i];
        if (_active) {
            double target = 0.0;
            if (input) {
                const double raw = (*input)[i];
                double& floor = _floor[i];
                // The noise floor drops to a quieter value at once but closes only 0.3% of the gap
                // upwards, so steady noise is absorbed slowly while short sounds hardly move it.
                floor = raw < floor ? raw : floor + (raw - floor) * FLOOR_RISE;
                const double signal = std::max(0.0, raw - floor * FLOOR_MULT);
                double& band_max = _band_max[i];
                band_max = signal > band_max ? signal : std::max(0.001, 0.994 * band_max);
                // Each band is scaled by its own recent maximum, but by no less than 2% of the
                // overall one, so a nearly silent band is not stretched to full height.
                const double effective_max = std::max(band_max, 0.02 * _global_max);
                const double gated = raw > _global_max * bar_gate(i) ? signal : 0.0;
                // The exponent lifts quiet bands: a quarter of the maximum gives about 0.44 of the
                // height, not 0.25.
                const double norm = std::pow(std::min(1.0, gated / effective_max), 0.6);
                // The cap matters for the low bars: in the full layout bar 0 could reach 1.1 * 32
                // = 35.2 and is held at 32, while bar 29 reaches at most 28.8.
                target = std::min(L.max_h, norm * L.max_h * bar_tilt(i));
            }
            const double pulse_floor = L.idle_base + 1.5 * (0.5 + 0.5 * std::sin(_tick * IDLE_SPEED));
            // A bar at 10 with target 30 rises to 21 in one frame. A falling bar shrinks by a
            // fifth a frame, down to a slowly pulsing minimum.
            if (target > smooth) {
                smooth += (target - smooth) * LERP_UP;
            } else {
                smooth = std::max(pulse_floor, smooth * DECAY);
            }
            // A new peak is held for PEAK_HOLD frames, about 0.4 s, before it starts to sink.
            if (smooth >= peak) {
                peak = smooth;
                _hold[i] = PEAK_HOLD;
            } else if (_hold[i] > 0) {
                --_hold[i];
            } else {
                peak = std::max(0.0, peak * PEAK_DECAY);
            }
            _target[i] = target;
        } else {
            const double distance = std::abs(i - N_BARS / 2);
            // The wave is highest at bar 15, where the envelope is 1, and fades to both sides; at
            // bar 0 it is about 0.17.
            const double envelope = std::exp(-IDLE_DECAY * distance);
            const double target =
                L.idle_base + L.idle_amp * envelope * (0.5 + 0.5 * std::sin(i * IDLE_FREQ + _tick * IDLE_SPEED));
            smooth += (target - smooth) * 0.12;
            peak = smooth;
            _target[i] = target;
        }

        const int step = L.seg_h + L.seg_gap;
        for (int j = 0; j < L.n_segs; ++j) {
            // With 4 pixels per step, a height of 10 lights segments 0 and 1 fully, segment 2 to
            // (10 - 8) / 3 = 0.67 and none above.
            const double fraction = std::clamp((smooth - step * j) / L.seg_h, 0.0, 1.0);
            _seg_fill[i * L.n_segs + j] = _fill(fraction, bg, L.seg_colors[j]);
        }
        const double start = L.n_segs * step;
        const double marker = _active ? std::clamp((peak - start) / L.seg_h, 0.0, 1.0) : 0.0;
        _marker_fill[i] = _fill(marker, bg, COLOR_PEAK);
    }
    ++_tick;
}

BarRect WaveformModel::segment_rect(int bar, int seg) const {
    const int x0 = bar * (BAR_W + BAR_GAP);
    const int step = _layout.seg_h + _layout.seg_gap;
    if (_layout.is_compact) {
        const int base = _layout.canvas_h - 4; // 24
        return {x0, base - _layout.seg_h - step * seg, x0 + BAR_W, base - step * seg};
    }
    const int centre = _layout.canvas_h / 2; // 37
    // Segment 0 covers rows 33 to 35 and its mirror rows 38 to 40, which leaves two empty rows at
    // the centre.
    return {x0, centre - 4 - step * seg, x0 + BAR_W, centre - 1 - step * seg};
}

std::optional<BarRect> WaveformModel::mirror_rect(int bar, int seg) const {
    if (_layout.is_compact) {
        return std::nullopt;
    }
    const int x0 = bar * (BAR_W + BAR_GAP);
    const int step = _layout.seg_h + _layout.seg_gap;
    const int centre = _layout.canvas_h / 2;
    return BarRect{x0, centre + 1 + step * seg, x0 + BAR_W, centre + 4 + step * seg};
}

BarRect WaveformModel::marker_rect(int bar) const {
    // The marker takes the place of one more segment above the last.
    return segment_rect(bar, _layout.n_segs);
}

} // namespace tessivo::ui
