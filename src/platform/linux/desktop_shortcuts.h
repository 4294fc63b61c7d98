#pragma once

#include "platform/contracts/hotkey_listener.h"
#include "platform/linux/linux_session.h"

#include <string>

namespace tessivo::platform {

// The hotkey in the trigger notation of the global shortcuts portal (the
// freedesktop shortcuts notation): modifiers CTRL, ALT, SHIFT, LOGO first, then
// the key's keysym name ("ctrl+shift+space" -> "CTRL+SHIFT+space").
std::string portal_trigger(const std::string& hotkey);

// Whether the trigger a desktop describes ("Shift+Ctrl+Space", "Ctrl+Shift+space")
// is the same combination as the hotkey: the same modifiers and key in any
// order and letter case.
bool same_trigger(const std::string& hotkey, const std::string& description);

// The hotkey as users read it in desktop settings: "Ctrl+Shift+Space".
std::string readable_hotkey(const std::string& hotkey);

// How to bind the control commands to the hotkey on the desktop named by
// XDG_CURRENT_DESKTOP (GNOME, KDE, sway, Hyprland; any other gets the general
// form): "tessivo --toggle" in toggle mode, "tessivo --start" on press and
// "tessivo --stop" on release in push-to-talk mode.
std::string binding_hint(const std::string& current_desktop, const std::string& hotkey, HotkeyMode mode);

// XDG_CURRENT_DESKTOP, or "".
std::string current_desktop();

// The notice of an X11 grab in a session of `kind`: on Wayland it reaches only
// X11 windows (or nothing without XWayland), followed by the binding hint for
// this desktop. "" on X11.
std::string wayland_hotkey_notice(SessionKind kind, const std::string& hotkey, HotkeyMode mode);

// How the hotkey is taken in this process's session.
enum class LinuxHotkeyPath {
    x11_grab, // a grab on the X server (X11, or XWayland on a desktop without the portal)
    portal,   // the desktop's global shortcuts portal (Wayland)
};

// Decided once per process: the portal is asked (within 3 s) only in a
// Wayland session. The choice is logged once.
LinuxHotkeyPath linux_hotkey_path();

} // namespace tessivo::platform
