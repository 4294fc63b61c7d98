#pragma once

#include "platform/contracts/window_manager.h"

namespace tessivo::platform {

// Window hints for Qt top-level windows on Windows: Qt's always-on-top flag,
// the extended styles that keep the window from being activated and from the
// taskbar, and a rounded window region for the current size. The native work
// is in windows_window_hints. GUI thread only.
class WindowsWindowManager : public WindowManager {
public:
    void apply_always_on_top(QWidget& window) override;
    void apply_no_focus_steal(QWidget& window) override;
    void apply_rounded_corners(QWidget& window, int radius) override;
};

} // namespace tessivo::platform
