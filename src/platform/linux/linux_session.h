#pragma once

#include <string>

namespace tessivo::platform {

// The kind of desktop session, as far as the hotkey and text delivery care.
enum class SessionKind {
    X11,                      // an X server: the hotkey and delivery reach every application
    WAYLAND_WITH_XWAYLAND,    // Wayland, X11 applications through XWayland: only those are reached
    WAYLAND_WITHOUT_XWAYLAND, // Wayland and no X display: no hotkey, no delivery
    NONE,                     // neither a Wayland nor an X display
};

// The variables the session is told by.
struct SessionEnvironment {
    std::string session_type;    // XDG_SESSION_TYPE
    std::string wayland_display; // WAYLAND_DISPLAY
    std::string display;         // DISPLAY
};

SessionEnvironment session_environment();
// Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE says "wayland"
// (some session managers set only one of them); XWayland when DISPLAY is set too.
SessionKind detect_session(const SessionEnvironment& env);
// The start-up line for a session: which paths the hotkey and the text take.
// Empty for NONE (the start fails on its own there).
std::string session_paths_line(SessionKind kind);

// Logs session_paths_line once per process: INFO on X11, WARNING on Wayland.
void log_session_paths();

} // namespace tessivo::platform
