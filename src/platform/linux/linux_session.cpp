/*
 * Works out what kind of desktop session the process runs in and which way text gets to
 * applications. Three environment variables give the session kind; in a Wayland session the
 * compositor, and if need be the portal, are then asked what they offer. detect_session,
 * choose_text_path and session_paths_line depend on their arguments alone, while chosen() does the
 * asking and keeps the answer for the life of the process. log_session_paths joins the same values
 * into one log line.
 */
#include "platform/linux/linux_session.h"

#include "core/logging.h"
#include "platform/linux/desktop_shortcuts.h"
#include "platform/linux/portal_keyboard_injector.h"
#include "platform/linux/wayland_connection.h"

#include <cstdlib>
#include <mutex>

namespace tessivo::platform {

namespace {

// getenv gives null for an unset variable, which std::string must not be built from. Unset and
// empty thus look the same to detect_session.
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

SessionEnvironment session_environment() {
    return {env_or_empty("XDG_SESSION_TYPE"), env_or_empty("WAYLAND_DISPLAY"), env_or_empty("DISPLAY")};
}

// XDG_SESSION_TYPE counts only when it is "wayland": with "x11" there and both displays unset the
// result is none. WAYLAND_DISPLAY=wayland-0 with DISPLAY=:0 gives wayland_with_xwayland.
SessionKind detect_session(const SessionEnvironment& env) {
    const bool wayland = !env.wayland_display.empty() || env.session_type == "wayland";
    const bool x = !env.display.empty();
    if (wayland) {
        return x ? SessionKind::wayland_with_xwayland : SessionKind::wayland_without_xwayland;
    }
    return x ? SessionKind::x11 : SessionKind::none;
}

TextPath choose_text_path(SessionKind kind, const TextPathOffers& offers) {
    switch (kind) {
    case SessionKind::x11:
        return TextPath::x11;
    case SessionKind::wayland_with_xwayland:
    case SessionKind::wayland_without_xwayland:
        if (offers.virtual_keyboard)
            return TextPath::virtual_keyboard;
        if (offers.portal_keyboard)
            return TextPath::portal_keyboard;
        // XWayland needs no offer, only an X display, so without one a Wayland session that offers
        // no keyboard ends with none. The clipboard offer plays no part here.
        return kind == SessionKind::wayland_with_xwayland ? TextPath::xwayland : TextPath::none;
    case SessionKind::none:
        break;
    }
    return TextPath::none;
}

namespace {

struct Choice {
    TextPath path;
    bool wayland_clipboard;
};

// The first caller initialises the static while other threads wait for it. Later changes to the
// environment or to the offers go unseen.
const Choice& chosen() {
    static const Choice choice = [] {
        const SessionKind kind = detect_session(session_environment());
        TextPathOffers offers;
        if (kind == SessionKind::wayland_with_xwayland || kind == SessionKind::wayland_without_xwayland) {
            const wayland::Offers wayland = wayland::probe_offers();
            if (!wayland.compositor)
                logging::get("tessivo.platform")->debug("No Wayland compositor to ask: {}", wayland.error);
            offers.virtual_keyboard = wayland.virtual_keyboard;
            offers.clipboard = wayland.data_control;
            // The portal is asked (up to 3 s) only where no virtual keyboard is offered.
            offers.portal_keyboard = !offers.virtual_keyboard && portal::PortalKeyboardInjector::available();
        }
        const TextPath path = choose_text_path(kind, offers);
        // The clipboard flag holds only together with the virtual keyboard: with the portal's
        // keyboard it is false even where the compositor offers data control.
        return Choice{path, path == TextPath::virtual_keyboard && offers.clipboard};
    }();
    return choice;
}

std::string text_part(TextPath text, bool wayland_clipboard) {
    switch (text) {
    case TextPath::x11:
        return "text typed with xdotool or pasted";
    case TextPath::virtual_keyboard:
        return std::string("text typed with the compositor's virtual keyboard into every application") +
               (wayland_clipboard ? ", long texts pasted through its clipboard" : "");
    case TextPath::portal_keyboard:
        return "text typed with the desktop portal's keyboard into every application";
    case TextPath::xwayland:
        return "text typed or pasted through XWayland into X11 applications only";
    case TextPath::none:
        break;
    }
    return "no text delivery (copy transcripts from the history)";
}

} // namespace

TextPath text_path() {
    return chosen().path;
}

bool text_path_pastes_on_wayland() {
    return chosen().wayland_clipboard;
}

std::string session_paths_line(SessionKind kind, bool portal_hotkey, TextPath text, bool wayland_clipboard) {
    std::string session, hotkey;
    switch (kind) {
    case SessionKind::x11:
        // An X11 session returns here, so portal_hotkey has no effect on its line.
        return "X11 session: hotkey grabbed on the X server, " + text_part(text, wayland_clipboard);
    case SessionKind::wayland_with_xwayland:
        session = "Wayland session: ";
        hotkey = "hotkey grabbed through XWayland, seen only while an X11 window has the focus";
        break;
    case SessionKind::wayland_without_xwayland:
        session = "Wayland session without XWayland: ";
        hotkey = "no global hotkey";
        break;
    case SessionKind::none:
        return "";
    }
    if (portal_hotkey)
        return session + "hotkey through the desktop's global shortcuts portal, " + text_part(text, wayland_clipboard);
    return session + hotkey + ", " + text_part(text, wayland_clipboard) +
           "; bind a desktop shortcut to 'tessivo --toggle' to start dictations from every application";
}

void log_session_paths() {
    static std::once_flag once;
    // The early return for an empty line also counts as done. The first text_path() call may have
    // to ask the compositor and the portal, so whoever logs first, such as the LinuxTextInjector
    // constructor, bears that wait.
    std::call_once(once, [] {
        const SessionKind kind = detect_session(session_environment());
        const bool portal_hotkey = linux_hotkey_path() == LinuxHotkeyPath::portal;
        const std::string line = session_paths_line(kind, portal_hotkey, text_path(), text_path_pastes_on_wayland());
        if (line.empty()) {
            return;
        }
        auto log = logging::get("tessivo.platform");
        const TextPath path = text_path();
        if (kind == SessionKind::x11 || path == TextPath::virtual_keyboard || path == TextPath::portal_keyboard) {
            log->info("{}", line);
        } else {
            log->warn("{}", line);
        }
    });
}

} // namespace tessivo::platform
