#include "platform/factory.h"

#if defined(_WIN32)
#include "platform/windows/windows_hotkey_listener.h"
#include "platform/windows/windows_text_injector.h"
#include "platform/windows/windows_window_manager.h"
#define TESSIVO_PLATFORM_CLASS(name) Windows##name
#elif defined(__APPLE__)
#error "This source tree has no macOS platform classes"
#else
#include "platform/linux/desktop_shortcuts.h"
#include "platform/linux/linux_hotkey_listener.h"
#include "platform/linux/linux_session.h"
#include "platform/linux/linux_text_injector.h"
#include "platform/linux/linux_window_manager.h"
#include "platform/linux/portal_hotkey_listener.h"
#include "platform/linux/portal_keyboard_injector.h"
#include "platform/linux/wayland_text_injector.h"
#include "platform/linux/x11_clipboard.h"
#define TESSIVO_PLATFORM_CLASS(name) Linux##name
#endif

namespace tessivo::platform {

std::unique_ptr<WindowManager> make_window_manager() {
    return std::make_unique<TESSIVO_PLATFORM_CLASS(WindowManager)>();
}

std::unique_ptr<TextInjector> make_text_injector() {
#if !defined(_WIN32) && !defined(__APPLE__)
    // The path chosen at start for the session (X11, or on Wayland the virtual
    // keyboard, the portal's keyboard, XWayland).
    switch (text_path()) {
    case TextPath::virtual_keyboard:
        return std::make_unique<WaylandTextInjector>();
    case TextPath::portal_keyboard:
        return std::make_unique<portal::PortalKeyboardInjector>();
    case TextPath::x11:
    case TextPath::xwayland:
    case TextPath::none:
        break;
    }
#endif
    return std::make_unique<TESSIVO_PLATFORM_CLASS(TextInjector)>();
}

std::unique_ptr<HotkeyListener> make_hotkey_listener(HotkeyMode mode) {
#if !defined(_WIN32)
    // On Wayland an X11 grab sees the keys only while an X11 window has the
    // focus: the desktop's global shortcuts portal is used where it is offered.
    if (linux_hotkey_path() == LinuxHotkeyPath::portal) {
        return std::make_unique<portal::PortalHotkeyListener>(mode);
    }
#endif
    return std::make_unique<TESSIVO_PLATFORM_CLASS(HotkeyListener)>(mode);
}

void before_exit() {
#if !defined(_WIN32)
    if (auto* clipboard = x11::X11Clipboard::existing())
        clipboard->hand_over_to_manager(std::chrono::seconds(2));
#endif
}

} // namespace tessivo::platform
