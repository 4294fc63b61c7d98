/*
 * Shapes native windows for a floating tool: one group of calls keeps a window from taking
 * activation, the other clips it to a rounded region. The first works on two levels, the extended
 * style and a subclass procedure that stays attached until the window is destroyed. The region is
 * computed from the outer size at the moment of the call, so it has to be applied again after a
 * resize. Failed style and region calls surface as Error with the system's error text where it is
 * read.
 */
#include "platform/windows/windows_window_hints.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/windows_text.h"

#include <windows.h>

#include <commctrl.h>

#include <cstdio>

namespace tessivo::platform::windows {

namespace {

// Together with the procedure's address this id names the subclass: installing the same pair again
// updates the existing entry instead of stacking a second one, and removal has to pass the same
// pair.
constexpr UINT_PTR NO_ACTIVATE_SUBCLASS = 0x7E55;

// Answers a click's activation request with "do not activate": Windows does
// that for WS_EX_NOACTIVATE windows itself, Wine and some toolkits' window
// procedures do not.
LRESULT CALLBACK no_activate_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
    if (message == WM_MOUSEACTIVATE) {
        return MA_NOACTIVATE;
    }
    if (message == WM_NCDESTROY) {
        // A subclass has to be taken off before its window is gone, and this is the last message a
        // window gets. The message still goes on to the rest of the chain below.
        RemoveWindowSubclass(window, no_activate_procedure, NO_ACTIVATE_SUBCLASS);
    }
    return DefSubclassProc(window, message, wparam, lparam);
}

} // namespace

NativeWindow top_level_window(NativeWindow client) {
    HWND parent = GetParent(client);
    return parent != nullptr ? parent : client;
}

void add_no_activate_styles(NativeWindow window) {
    // Zero is both a valid style and the failure result, and a successful call does not clear the
    // last error. Resetting it first makes a nonzero error after a zero result mean a real
    // failure; the same holds for the set call below.
    SetLastError(0);
    const LONG style = GetWindowLongW(window, GWL_EXSTYLE);
    if (style == 0 && GetLastError() != 0) {
        throw Error("GetWindowLongW failed: " + tessivo::windows::last_error_text());
    }
    SetLastError(0);
    if (SetWindowLongW(window, GWL_EXSTYLE, style | WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW) == 0 && GetLastError() != 0) {
        throw Error("SetWindowLongW failed: " + tessivo::windows::last_error_text());
    }
    SetWindowSubclass(window, no_activate_procedure, NO_ACTIVATE_SUBCLASS, 0);
    logging::get("tessivo.platform")->debug("WS_EX_NOACTIVATE applied to hwnd={}", handle_text(window));
}

RoundedRegion rounded_region_for(int width, int height, int radius) {
    // For 200 x 60 and radius 12 this gives 2, 2, 199, 59 with an ellipse of 24 x 24: the ellipse
    // takes full diameters, hence twice the radius.
    const int pad = RoundedRegion::PAD;
    return {pad, pad, width - pad + 1, height - pad + 1, 2 * radius, 2 * radius};
}

WindowSize apply_rounded_region(NativeWindow window, int radius) {
    RECT rect;
    if (!GetWindowRect(window, &rect)) {
        throw Error("GetWindowRect failed: " + tessivo::windows::last_error_text());
    }
    // Window regions are measured from the window's own top-left corner, so only the size matters
    // here and not the screen position.
    const WindowSize size{rect.right - rect.left, rect.bottom - rect.top};
    const RoundedRegion r = rounded_region_for(size.width, size.height, radius);
    HRGN region = CreateRoundRectRgn(r.left, r.top, r.right, r.bottom, r.ellipse_width, r.ellipse_height);
    if (region == nullptr) {
        throw Error("CreateRoundRectRgn failed");
    }
    if (!SetWindowRgn(window, region, TRUE)) {
        DeleteObject(region); // the system takes the region only when the call succeeds
        throw Error("SetWindowRgn failed: " + tessivo::windows::last_error_text());
    }
    logging::get("tessivo.platform")
        ->debug("SetWindowRgn: {}x{} pad={} radius={} hwnd={}", size.width, size.height, RoundedRegion::PAD, radius,
                handle_text(window));
    return size;
}

std::string handle_text(NativeWindow window) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
    return text;
}

} // namespace tessivo::platform::windows
