/*
 * Bridges Qt widgets to the native window hints: each native call resolves the widget to its
 * top-level window handle first. Failures there end as a logged warning, so a window without its
 * hints still works.
 */
#include "platform/windows/windows_window_manager.h"

#include <QApplication>
#include <QWidget>

#include "core/logging.h"
#include "platform/stays_on_top.h"
#include "platform/windows/windows_window_hints.h"

#include <windows.h>

namespace tessivo::platform {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.platform");
}

windows::NativeWindow native_top_level(QWidget& window) {
    // Asking for winId makes Qt create the native window if there is none yet, so this also works
    // before the first show.
    return windows::top_level_window(reinterpret_cast<HWND>(window.window()->winId()));
}

} // namespace

void WindowsWindowManager::apply_always_on_top(QWidget& window) {
    set_stays_on_top(window);
}

void WindowsWindowManager::apply_no_focus_steal(QWidget& window) {
    try {
        windows::add_no_activate_styles(native_top_level(window));
    } catch (const std::exception& e) {
        log()->warn("apply_no_focus_steal failed: {}", e.what());
    }
}

void WindowsWindowManager::apply_rounded_corners(QWidget& window, int radius) {
    try {
        // Handlers of the pending events run inside this call, so they can change the window
        // before its region is computed.
        QApplication::processEvents(); // pending layout first, so the window has its current size
        windows::apply_rounded_region(native_top_level(window), radius);
    } catch (const std::exception& e) {
        log()->warn("apply_rounded_corners failed: {}", e.what());
    }
}

} // namespace tessivo::platform
