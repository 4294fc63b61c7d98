/*
 * Supplies the Xlib groundwork for the X11 components: opening connections, trapping errors,
 * waiting for input and translating keysyms. ErrorTrap and trap_handler() share process-wide state
 * that trap_mutex guards for a trap's whole lifetime. The conversions build on each other:
 * key_from_keysym() tries its table, then the function keys, then keysym_to_utf8(), and last the
 * keysym's name.
 */
#include "platform/linux/x11_support.h"

#include "core/errors.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

// Last: it defines min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace tessivo::platform::x11 {

void DisplayCloser::operator()(Display* display) const {
    if (display)
        XCloseDisplay(display);
}

DisplayPtr open_display(const char* purpose) {
    // XInitThreads() has to come before any other Xlib call, so each connection is expected to be
    // opened through here.
    static std::once_flag threads_once;
    std::call_once(threads_once, [] { XInitThreads(); });
    // A server that is busy accepting many clients at once can refuse a
    // connection for a moment; only a display that stays unreachable is an error.
    Display* display = XOpenDisplay(nullptr);
    // Up to five retries 100 ms apart, about half a second of waiting. An empty display name ends
    // the loop at once, as waiting cannot help.
    for (int attempt = 0; !display && attempt < 5 && XDisplayName(nullptr)[0] != '\0'; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        display = XOpenDisplay(nullptr);
    }
    if (!display) {
        const char* name = XDisplayName(nullptr);
        throw Error(std::string("cannot open the X display \"") + (name ? name : "") + "\" for the " + purpose +
                    " (an X11 session or XWayland is required)");
    }
    return DisplayPtr(display);
}

namespace {

std::mutex trap_mutex;
std::atomic<Display*> trap_display{nullptr};
std::atomic<int> trap_code{0};
XErrorHandler previous_handler = nullptr;

int trap_handler(Display* display, XErrorEvent* event) {
    if (display == trap_display.load()) {
        int expected = 0;
        // Keeps the first error, since later ones often follow from it: after code 10, a code 3
        // leaves 10 in place.
        trap_code.compare_exchange_strong(expected, event->error_code);
        return 0;
    }
    return previous_handler ? previous_handler(display, event) : 0;
}

} // namespace

ErrorTrap::ErrorTrap(Display* display) : _display(display) {
    // Held until the destructor, so a thread must not create a second trap while its first one
    // lives.
    trap_mutex.lock();
    // Lets errors of earlier requests reach the old handler before this one takes over.
    XSync(_display, False);
    trap_code = 0;
    trap_display = _display;
    previous_handler = XSetErrorHandler(trap_handler);
}

ErrorTrap::~ErrorTrap() {
    // Errors arrive asynchronously; without this round trip, those of the last requests would
    // reach the restored handler.
    XSync(_display, False);
    XSetErrorHandler(previous_handler);
    trap_display = nullptr;
    trap_mutex.unlock();
}

int ErrorTrap::sync() {
    XSync(_display, False);
    // The code is not cleared, so once an error is seen, later calls on this trap return it again.
    return trap_code.load();
}

std::string ErrorTrap::describe(int code) const {
    char text[256] = {};
    XGetErrorText(_display, code, text, sizeof text);
    return text;
}

XID resource_mask(Display* display) {
    return display->resource_mask;
}

bool wait_for_events(Display* display, const WakePipe* wake, int timeout_ms) {
    // Events Xlib has already read would not make the socket readable, so poll() could sleep on
    // them. XPending() also flushes outgoing requests.
    if (XPending(display) > 0)
        return true;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake ? wake->read_fd() : -1, POLLIN, 0}};
    int n;
    do {
        // A signal restarts the wait with the full timeout.
        n = poll(fds, wake ? 2 : 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    // A timeout also returns true, so a caller must still check for events. Without a wake pipe
    // the second entry is not polled and its revents stays 0.
    return !(n > 0 && (fds[1].revents & POLLIN));
}

namespace {

std::string encode_utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: the upper bits 0x3 go into the lead byte, the low six bits 0x29
        // into the next.
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
    return out;
}

// Decodes exactly one UTF-8 character; 0 when `text` is anything else.
char32_t decode_single_utf8(const std::string& text) {
    if (text.empty())
        return 0;
    auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    size_t length = b(0) < 0x80 ? 1 : (b(0) >> 5) == 0x6 ? 2 : (b(0) >> 4) == 0xE ? 3 : (b(0) >> 3) == 0x1E ? 4 : 0;
    // Comparing with the whole size rejects both truncated input and text with more than one
    // character.
    if (length == 0 || text.size() != length)
        return 0;
    char32_t cp = length == 1 ? b(0) : length == 2 ? b(0) & 0x1F : length == 3 ? b(0) & 0x0F : b(0) & 0x07;
    for (size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    return cp;
}

} // namespace

std::optional<std::string> keysym_to_utf8(unsigned long keysym) {
    if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF))
        return encode_utf8(char32_t(keysym));
    // The low 24 bits hold the code point: 0x010020AC gives U+20AC.
    if (keysym >= 0x01000100 && keysym <= 0x0110FFFF)
        return encode_utf8(char32_t(keysym & 0x00FFFFFF));
    return std::nullopt;
}

unsigned long utf8_to_keysym(const std::string& text) {
    char32_t cp = decode_single_utf8(text);
    // Control characters, tab and newline among them, give 0 just like undecodable text.
    if (cp == 0 || cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
        return 0;
    return cp <= 0xFF ? cp : 0x01000000 | cp;
}

Key key_from_keysym(unsigned long keysym) {
    // Looked up first so that space is the named key "space", not the character " ". Some keysyms
    // share a name: Meta counts as Alt, and both Super keys are "cmd".
    static const std::map<unsigned long, std::string> names = {
        {XK_Control_L, "ctrl_l"},
        {XK_Control_R, "ctrl_r"},
        {XK_Shift_L, "shift_l"},
        {XK_Shift_R, "shift_r"},
        {XK_Alt_L, "alt_l"},
        {XK_Alt_R, "alt_r"},
        {XK_Meta_L, "alt_l"},
        {XK_Meta_R, "alt_r"},
        {XK_ISO_Level3_Shift, "alt_gr"},
        {XK_Mode_switch, "alt_gr"},
        {XK_Super_L, "cmd"},
        {XK_Super_R, "cmd"},
        {XK_space, "space"},
        {XK_Return, "enter"},
        {XK_KP_Enter, "enter"},
        {XK_Tab, "tab"},
        {XK_ISO_Left_Tab, "tab"},
        {XK_BackSpace, "backspace"},
        {XK_Delete, "delete"},
        {XK_Escape, "escape"},
        {XK_Up, "up"},
        {XK_Down, "down"},
        {XK_Left, "left"},
        {XK_Right, "right"},
    };
    if (auto it = names.find(keysym); it != names.end())
        return Key::named_key(it->second);
    if (keysym >= XK_F1 && keysym <= XK_F35)
        return Key::named_key("f" + std::to_string(keysym - XK_F1 + 1));
    if (auto text = keysym_to_utf8(keysym))
        return Key::character(*text);
    // XKeysymToString() returns null for a keysym it does not know, hence the "unknown" fallback.
    const char* name = keysym == NoSymbol ? nullptr : XKeysymToString(keysym);
    std::string lower = name ? name : "unknown";
    for (char& c : lower)
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return Key::named_key(lower);
}

} // namespace tessivo::platform::x11
