#pragma once

#include <string>

struct HWND__;

namespace tessivo::platform::windows {

using NativeWindow = HWND__*;

// The native top-level window of a toolkit window handle: its parent when it
// has one, otherwise the handle itself.
NativeWindow top_level_window(NativeWindow client);

// Adds WS_EX_NOACTIVATE and WS_EX_TOOLWINDOW to the window's extended style,
// keeping every other bit, and answers the window's activation requests on a
// click with "do not activate" (window thread only); logs it at debug level. Throws tessivo::Error when the style
// cannot be set.
void add_no_activate_styles(NativeWindow window);

// The rounded region of a window of outer size w x h: CreateRoundRectRgn(pad,
// pad, w - pad + 1, h - pad + 1, 2 * radius, 2 * radius) with pad 2.
struct RoundedRegion {
    static constexpr int PAD = 2;
    int left, top, right, bottom, ellipse_width, ellipse_height;
};
RoundedRegion rounded_region_for(int width, int height, int radius);

// Clips the window to the rounded region for its current outer size; returns
// the size used (and logs it at debug level). Throws tessivo::Error when a call fails.
struct WindowSize {
    int width, height;
};
WindowSize apply_rounded_region(NativeWindow window, int radius);

// A handle as the log lines show it (its number in decimal).
std::string handle_text(NativeWindow window);

} // namespace tessivo::platform::windows
