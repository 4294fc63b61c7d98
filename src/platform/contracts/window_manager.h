#pragma once

class QWidget;

namespace tessivo::platform {

// Styling hints for the floating widget's top-level window. Called on the GUI
// thread only; the application controller owns the one instance. Failures are
// logged as warnings by the implementation and never thrown.
class WindowManager {
public:
    virtual ~WindowManager() = default;

    // Keeps the window above all other windows.
    virtual void apply_always_on_top(QWidget& window) = 0;
    // Makes the window one that does not take the keyboard focus when it is shown or clicked.
    virtual void apply_no_focus_steal(QWidget& window) = 0;
    // Clips the native outline to a rounded rectangle where the system needs it.
    virtual void apply_rounded_corners(QWidget& window, int radius) = 0;
};

} // namespace tessivo::platform
