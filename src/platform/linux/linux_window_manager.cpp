#include "platform/linux/linux_window_manager.h"

#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include "core/errors.h"
#include "core/logging.h"
#include "platform/linux/linux_session.h"
#include "platform/linux/x11_support.h"
#include "platform/stays_on_top.h"

#include <X11/Xatom.h>

namespace tessivo::platform {

namespace {
constexpr int QT_XCB_UTILITY_TYPE = 0x20;
} // namespace

LinuxWindowManager::LinuxWindowManager() {
    log_session_paths();
}

void LinuxWindowManager::apply_always_on_top(QWidget& window) {
    set_stays_on_top(window);
}

void LinuxWindowManager::apply_no_focus_steal(QWidget& window) {
    try {
        QString platform = QGuiApplication::platformName();
        if (platform != "xcb")
            throw Error("the window system \"" + platform.toStdString() + "\" has no utility window type");
        QWidget& top = *window.window();
        auto window_id = static_cast<::Window>(top.winId());
        // Qt's X11 back end rewrites the window type whenever the window's flags
        // change (the always-on-top re-assertion does that); this window property
        // makes it keep the utility type then.
        if (QWindow* handle = top.windowHandle())
            handle->setProperty("_q_xcb_wm_window_type", QT_XCB_UTILITY_TYPE);
        // Qt's own connection orders the change after the window requests Qt has
        // not sent yet, which would otherwise overwrite it.
        auto* native = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        x11::DisplayPtr own;
        Display* d = native ? native->display() : nullptr;
        if (!d) {
            own = x11::open_display("window hints");
            d = own.get();
        }
        Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
        Atom utility = XInternAtom(d, "_NET_WM_WINDOW_TYPE_UTILITY", False);
        x11::ErrorTrap trap(d);
        XChangeProperty(d, window_id, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&utility),
                        1);
        if (int code = trap.sync())
            throw Error("the X server refused the utility window type: " + trap.describe(code));
    } catch (const std::exception& e) {
        logging::get("tessivo.platform")->warn("apply_no_focus_steal failed: {}", e.what());
    }
}

void LinuxWindowManager::apply_rounded_corners(QWidget&, int) {}

} // namespace tessivo::platform
