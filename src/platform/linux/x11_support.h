#pragma once

#include "platform/hotkey_notation.h"
#include "platform/linux/thread_tasks.h"

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>

namespace tessivo::platform::x11 {

struct DisplayCloser {
    void operator()(Display* display) const;
};
// An X display connection owned by one component.
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens a connection to $DISPLAY; throws a tessivo::Error naming the display when
// that fails. Prepares Xlib for use from several threads before the first connection.
DisplayPtr open_display(const char* purpose);

// Collects the X errors of one connection for the requests issued during its
// lifetime. Errors of other connections go on to the handler that was installed
// before. Traps are serialised process-wide (Xlib has one error handler).
class ErrorTrap {
public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits until the server has processed every request so far; returns the
    // first error code seen (0: none).
    int sync();
    // The server's text for an error code ("BadAccess (attempt to access private resource denied)").
    std::string describe(int code) const;

private:
    Display* _display;
};

// Waits until the connection has input or `wake` (when given) is woken, at most
// `timeout_ms` (-1: no limit). Returns false when the pipe was woken.
bool wait_for_events(Display* display, const WakePipe* wake, int timeout_ms = -1);

// The bits of a resource id that a client chooses: ids of one client's
// resources agree in all the other bits.
XID resource_mask(Display* display);

// The character a keysym types (UTF-8), when it types one.
std::optional<std::string> keysym_to_utf8(unsigned long keysym);
// The keysym of one character given as UTF-8 (0 when `text` is not exactly one character).
unsigned long utf8_to_keysym(const std::string& text);

// The key identity of a keysym as the key listener reports it: side-specific
// modifiers, named keys, otherwise the character it types, otherwise the keysym's
// own name in lower case.
Key key_from_keysym(unsigned long keysym);

} // namespace tessivo::platform::x11
