#include "platform/linux/linux_session.h"

#include "core/logging.h"

#include <cstdlib>
#include <mutex>

namespace tessivo::platform {

namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

SessionEnvironment session_environment() {
    return {env_or_empty("XDG_SESSION_TYPE"), env_or_empty("WAYLAND_DISPLAY"), env_or_empty("DISPLAY")};
}

SessionKind detect_session(const SessionEnvironment& env) {
    const bool wayland = !env.wayland_display.empty() || env.session_type == "wayland";
    const bool x = !env.display.empty();
    if (wayland) {
        return x ? SessionKind::WAYLAND_WITH_XWAYLAND : SessionKind::WAYLAND_WITHOUT_XWAYLAND;
    }
    return x ? SessionKind::X11 : SessionKind::NONE;
}

std::string session_paths_line(SessionKind kind) {
    switch (kind) {
    case SessionKind::X11:
        return "X11 session: hotkey grabbed on the X server, text typed with xdotool or pasted";
    case SessionKind::WAYLAND_WITH_XWAYLAND:
        return "Wayland session: hotkey and text delivery go through XWayland and reach only X11 applications; "
               "bind a desktop shortcut to 'tessivo --toggle' to start dictations from every application";
    case SessionKind::WAYLAND_WITHOUT_XWAYLAND:
        return "Wayland session without XWayland: no global hotkey and no text delivery; bind a desktop shortcut "
               "to 'tessivo --toggle' and copy transcripts from the history";
    case SessionKind::NONE:
        break;
    }
    return "";
}

void log_session_paths() {
    static std::once_flag once;
    std::call_once(once, [] {
        const SessionKind kind = detect_session(session_environment());
        const std::string line = session_paths_line(kind);
        if (line.empty()) {
            return;
        }
        auto log = logging::get("tessivo.platform");
        if (kind == SessionKind::X11) {
            log->info("{}", line);
        } else {
            log->warn("{}", line);
        }
    });
}

} // namespace tessivo::platform
