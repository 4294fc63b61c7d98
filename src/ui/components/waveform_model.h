#pragma once

#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The per-frame computation of the spectrum display, apart from its painting.
// Plain C++; used on the GUI thread only.
namespace tessivo::ui {

inline constexpr int N_BARS = 30;
inline constexpr int BAR_W = 4;
inline constexpr int BAR_GAP = 2;
inline constexpr int ANIM_MS = 33;
inline constexpr double LERP_UP = 0.55;
inline constexpr double DECAY = 0.8;
inline constexpr double PEAK_DECAY = 0.92;
inline constexpr int PEAK_HOLD = 12;
inline constexpr double FLOOR_RISE = 0.003;
inline constexpr double FLOOR_MULT = 1.2;
inline constexpr const char* COLOR_IDLE = "#2d2d50";
inline constexpr const char* COLOR_PEAK = "#ef4444";
inline constexpr double IDLE_SPEED = 0.0625;
inline constexpr double IDLE_FREQ = 1.0471975500000001;
inline constexpr double IDLE_DECAY = 0.12;
inline constexpr int CANVAS_W = N_BARS * (BAR_W + BAR_GAP) - BAR_GAP; // 178

// Full layout: bars mirrored above and below a centre line.
inline constexpr int N_SEGS = 7;
inline constexpr int SEG_H = 3;
inline constexpr int SEG_GAP = 1;
inline constexpr int MAX_HALF_H = N_SEGS * (SEG_H + SEG_GAP) + 4; // 32
inline constexpr int CANVAS_H = MAX_HALF_H * 2 + 10;              // 74
inline constexpr double IDLE_AMP = 16.0;
inline constexpr double IDLE_BASE = 2.0;
inline constexpr std::array<const char*, N_SEGS> SEG_COLORS{"#22c55e", "#22c55e", "#22c55e", "#22c55e",
                                                            "#f59e0b", "#f59e0b", "#ef4444"};
// Compact layout: bars rising from a baseline.
inline constexpr int N_SEGS_C = 5;
inline constexpr int SEG_H_C = 3;
inline constexpr int SEG_GAP_C = 1;
inline constexpr int MAX_BAR_H_C = N_SEGS_C * (SEG_H_C + SEG_GAP_C); // 20
inline constexpr int CANVAS_H_C = MAX_BAR_H_C + 8;                   // 28
inline constexpr double IDLE_AMP_C = 7.0;
inline constexpr double IDLE_BASE_C = 1.0;
inline constexpr std::array<const char*, N_SEGS_C> SEG_COLORS_C{"#22c55e", "#22c55e", "#22c55e", "#f59e0b", "#ef4444"};

// Height weight per band: 1.1 for the lowest falling to 0.9 for the highest.
inline double bar_tilt(int i) {
    return 1.1 - 0.2 * i / 29.0;
}
// Gate per band as a fraction of the loudest band: 0.10 falling to 0.02.
inline double bar_gate(int i) {
    return 0.1 - 0.08 * i / 29.0;
}

// One band frame from the recorder: the mean magnitude of one audio chunk in
// each of 30 log-spaced bands, lowest first.
using BandFrame = std::array<float, N_BARS>;

// One item of the recorder's amplitude queue: a band frame or the end marker.
struct AmplitudeItem {
    bool end = false;
    BandFrame bands{};
};

// Takes one item from the queue without waiting; false when it is empty.
using AmplitudePoll = std::function<bool(AmplitudeItem&)>;

// Removes every waiting item and returns the last band frame among them (end
// markers are skipped); nullopt when there was none or no queue.
std::optional<BandFrame> drain_last_frame(const AmplitudePoll& poll);

struct WaveformLayout {
    bool is_compact;
    int n_segs;
    int seg_h;
    int seg_gap;
    double max_h; // MAX_HALF_H / MAX_BAR_H_C
    int canvas_h; // CANVAS_H / CANVAS_H_C
    double idle_amp;
    double idle_base;
    std::vector<std::string> seg_colors; // bottom to top

    static WaveformLayout full();    // 7 segments, 74 px, mirrored about y = 37
    static WaveformLayout compact(); // 5 segments, 28 px, rising from y = 24
};

// A rectangle in canvas pixels, [x0, x1) × [y0, y1).
struct BarRect {
    int x0, y0, x1, y1;
    bool operator==(const BarRect&) const = default;
};

class WaveformModel {
public:
    explicit WaveformModel(bool compact);

    const WaveformLayout& layout() const { return _layout; }

    // true: the live spectrum; false: the idle wave (and the live scaling starts over).
    void set_active(bool active);
    bool active() const { return _active; }

    // One frame. `input` is the newest band frame of this frame, if any; `bg`
    // is the current background colour that unlit segments fade into.
    void step(const BandFrame* input, std::string_view bg);

    long long tick() const { return _tick; }
    double smooth(int bar) const { return _smooth[bar]; }
    double peak(int bar) const { return _peak[bar]; }
    int hold(int bar) const { return _hold[bar]; }
    double band_max(int bar) const { return _band_max[bar]; }
    double noise_floor(int bar) const { return _floor[bar]; }
    double global_max() const { return _global_max; }
    // The target height of the last frame (before easing).
    double target(int bar) const { return _target[bar]; }

    // Fills after the last frame (COLOR_IDLE before the first).
    const std::string& segment_fill(int bar, int seg) const { return _seg_fill[bar * _layout.n_segs + seg]; }
    const std::string& marker_fill(int bar) const { return _marker_fill[bar]; }

    // Geometry. The full layout has a mirror below the centre line for each segment.
    BarRect segment_rect(int bar, int seg) const;
    std::optional<BarRect> mirror_rect(int bar, int seg) const;
    BarRect marker_rect(int bar) const;

private:
    static std::string _fill(double fraction, std::string_view bg, std::string_view color);

    WaveformLayout _layout;
    bool _active = false;
    long long _tick = 0;
    std::array<double, N_BARS> _smooth{}, _peak{}, _band_max{}, _floor{}, _target{};
    std::array<int, N_BARS> _hold{};
    double _global_max = 0.001;
    std::vector<std::string> _seg_fill;
    std::vector<std::string> _marker_fill;
};

} // namespace tessivo::ui
