/*
 * Computes colours, pulses and angles for animations from the arguments alone, with no stored
 * state, so the same tick gives the same frame.
 */
#include "ui/components/animations.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

namespace tessivo::ui::animations {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

std::array<int, 3> hex_to_rgb(std::string_view hex_color) {
    std::string_view digits = hex_color;
    // Strips every leading '#', so the digits alone are accepted too.
    while (!digits.empty() && digits.front() == '#') {
        digits.remove_prefix(1);
    }
    std::array<int, 3> rgb{};
    bool ok = digits.size() == 6;
    for (std::size_t i = 0; ok && i < 3; ++i) {
        int high = hex_digit(digits[2 * i]);
        int low = hex_digit(digits[2 * i + 1]);
        ok = high >= 0 && low >= 0;
        // "f8" gives 15 * 16 + 8 = 248. An invalid pair also lands here, but the throw below
        // discards it.
        rgb[i] = high * 16 + low;
    }
    if (!ok) {
        throw std::invalid_argument("not a #rrggbb colour: \"" + std::string(hex_color) + "\"");
    }
    return rgb;
}

std::string lerp_color(std::string_view c1, std::string_view c2, double t) {
    const auto a = hex_to_rgb(c1);
    const auto b = hex_to_rgb(c2);
    int out[3];
    for (int i = 0; i < 3; ++i) {
        // Halfway from 0 to 255 is 127.5, which becomes 127. The clamp covers a t outside 0 to 1.
        out[i] = std::clamp(static_cast<int>(a[i] + (b[i] - a[i]) * t), 0, 255); // truncation, not rounding
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02x%02x%02x", out[0], out[1], out[2]);
    return buf;
}

double pulse_value(long long tick, double lo, double hi, int period_frames) {
    // The remainder takes the tick's sign: with a period of 60, -1 stays -1 and is lifted to 59.
    // The period must not be zero.
    long long r = tick % period_frames;
    if (r < 0) {
        r += period_frames;
    }
    const double phase = static_cast<double>(r) / period_frames;
    // Tick 0 gives the midpoint, a quarter period hi, three quarters lo.
    return lo + (hi - lo) * (0.5 + 0.5 * std::sin(2.0 * std::numbers::pi * phase));
}

double spinner_angle(long long tick, double speed) {
    double angle = std::fmod(static_cast<double>(tick) * speed, 360.0);
    if (angle < 0) {
        angle += 360.0;
    }
    // Adding 360 to a tiny negative angle can round to 360 itself, which is folded to 0.
    return angle >= 360.0 ? 0.0 : angle;
}

} // namespace tessivo::ui::animations
