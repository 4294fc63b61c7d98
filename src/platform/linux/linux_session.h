#pragma once

#include <string>

namespace tessivo::platform {

// The kind of desktop session, as far as the hotkey and text delivery care.
enum class SessionKind {
    x11,                      // an X server: the hotkey and delivery reach every application
    wayland_with_xwayland,    // Wayland, X11 applications through XWayland: only those are reached
    wayland_without_xwayland, // Wayland and no X display: no hotkey, no delivery
    none,                     // neither a Wayland nor an X display
};

// The variables the session is told by.
struct SessionEnvironment {
    std::string session_type;    // XDG_SESSION_TYPE
    std::string wayland_display; // WAYLAND_DISPLAY
    std::string display;         // DISPLAY
};

// The way text reaches applications, chosen once at start.
enum class TextPath {
    x11,              // XTEST typing and the X selections (an X11 session)
    virtual_keyboard, // Wayland: the compositor's virtual keyboard, long texts through its clipboard
    portal_keyboard,  // Wayland: the RemoteDesktop portal's keyboard
    xwayland,         // Wayland: XTEST and the X selections through XWayland, X11 applications only
    none,             // nothing reaches any application
};

// What the choice is made from.
struct TextPathOffers {
    bool virtual_keyboard = false; // the compositor offers zwp_virtual_keyboard_manager_v1
    bool clipboard = false;        // the compositor offers wlr data control
    bool portal_keyboard = false;  // the desktop portal offers a RemoteDesktop keyboard
};

// In order of preference: on Wayland the virtual keyboard, the portal's
// keyboard, then XTEST through XWayland.
TextPath choose_text_path(SessionKind kind, const TextPathOffers& offers);

// The choice for this process, made once: in a Wayland session it asks the
// compositor and the portal what they offer.
TextPath text_path();
// Whether the virtual-keyboard path pastes long texts through the compositor's clipboard.
bool text_path_pastes_on_wayland();

SessionEnvironment session_environment();
// Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE says "wayland"
// (some session managers set only one of them); XWayland when DISPLAY is set too.
SessionKind detect_session(const SessionEnvironment& env);
// The start-up line for a session: which way the hotkey takes (the desktop's
// global shortcuts portal or a grab on the X server) and which way the text
// takes, with the binding hint where the hotkey does not reach every
// application. Empty for NONE (the start fails on its own there).
std::string session_paths_line(SessionKind kind, bool portal_hotkey, TextPath text, bool wayland_clipboard);

// Logs session_paths_line once per process: INFO where the text reaches every
// application, WARNING where it reaches only X11 applications or none.
void log_session_paths();

} // namespace tessivo::platform
