#pragma once

#include <array>
#include <string>
#include <string_view>

// Frame rate and the small pure functions behind the animated canvases (the
// status dot and the spectrum bars). Plain C++; callable from any thread.
namespace tessivo::ui::animations {

inline constexpr int FPS = 30;
// Milliseconds between animation frames (integer division: 33, not 33.33).
inline constexpr int FRAME_MS = 1000 / FPS;

// "#rrggbb" (any number of leading "#") to its red, green and blue values.
// Throws std::invalid_argument for anything but six hexadecimal digits.
std::array<int, 3> hex_to_rgb(std::string_view hex_color);

// Linear blend of two colours, t in 0..1; each channel is truncated toward
// zero, so easing toward a brighter value stops a few units short.
std::string lerp_color(std::string_view c1, std::string_view c2, double t);

// Smooth oscillation between lo and hi, one period every period_frames frames,
// starting at the midpoint and rising first.
double pulse_value(long long tick, double lo, double hi, int period_frames = 30);

// Rotation in degrees, 0 up to but excluding 360.
double spinner_angle(long long tick, double speed = 6.0);

} // namespace tessivo::ui::animations
