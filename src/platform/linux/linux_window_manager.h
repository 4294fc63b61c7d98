#pragma once

#include "platform/contracts/window_manager.h"

namespace tessivo::platform {

// Window hints for Qt top-level windows on Linux: Qt's always-on-top flag and the
// EWMH utility window type (set on the X11 window directly); rounded corners are
// left to the window's own painting. GUI thread only.
class LinuxWindowManager : public WindowManager {
public:
    LinuxWindowManager();
    void apply_always_on_top(QWidget& window) override;
    void apply_no_focus_steal(QWidget& window) override;
    void apply_rounded_corners(QWidget& window, int radius) override;
};

} // namespace tessivo::platform
