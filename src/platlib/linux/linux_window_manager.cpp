/*
 * Applies window hints to Qt windows on Linux. Staying on top goes through Qt's own flags, while
 * avoiding focus is requested by writing the window type property straight to the X server, which
 * needs Qt to run on its xcb platform. Failure to set that property is logged and not passed on.
 */
#include "platlib/linux/linux_window_manager.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include "core/errors.h"
#include "core/logging.h"
#include "platlib/linux/linux_session.h"
#include "platlib/linux/x11_support.h"

#include <X11/Xatom.h>

namespace tessivo::platform {

LinuxWindowManager::LinuxWindowManager() { warn_if_wayland_session(); }

void LinuxWindowManager::apply_always_on_top(QWidget& window) {
    QWidget& top = *window.window();
    Qt::WindowFlags flags = top.windowFlags() | Qt::WindowStaysOnTopHint;
    // The handle is null until the native window exists; in that case there is nothing to keep
    // visible and the ordinary setter is enough.
    if (QWindow* handle = top.windowHandle()) {
        // Changing the flags of the existing native window keeps it shown where
        // QWidget::setWindowFlags would hide it.
        top.overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        top.setWindowFlags(flags);
    }
}

void LinuxWindowManager::apply_no_focus_steal(QWidget& window) {
    try {
        QString platform = QGuiApplication::platformName();
        // Only under xcb is winId an X11 window id. The throw is caught below, so other platforms
        // get a warning and no hint.
        if (platform != "xcb")
            throw Error("the window system \"" + platform.toStdString() + "\" has no utility window type");
        auto window_id = static_cast<::Window>(window.window()->winId());
        auto display = x11::open_display("window hints");
        Display* d = display.get();
        Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
        Atom utility = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
        x11::ErrorTrap trap(d);
        // Format 32 makes Xlib read an array of longs, even where a long has 64 bits. An Atom is
        // an unsigned long, so its address can be passed directly with a count of 1.
        XChangeProperty(d, window_id, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&utility),
                        1);
        if (int code = trap.sync())
            throw Error("the X server refused the utility window type: " + trap.describe(code));
    } catch (const std::exception& e) {
        logging::get("tessivo.platform")->warn("apply_no_focus_steal failed: {}", e.what());
    }
}

// Rounded corners are not applied on this platform: the call is accepted and leaves the window as
// it is.
void LinuxWindowManager::apply_rounded_corners(QWidget&, int) {}

} // namespace tessivo::platform
