#pragma once

#include "support/temp_home.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace tessivo::test {

// The kinds of application a dictation is delivered into in the tests.
enum class TargetKind {
    xterm, // a terminal: what the program running in it reads from the terminal
    qt,    // a Qt multi-line text field
    gtk,   // a GTK 3 multi-line text view
    // Native Wayland applications on the headless Sway of the tests:
    wayland_qt,     // the Qt text field with Qt's Wayland platform
    foot,           // a Wayland terminal: what the program running in it reads
    xwayland_xterm, // an xterm under the tests' Sway's XWayland
};

const char* target_name(TargetKind kind);

// Runs a Sway command (swaymsg) on the tests' Sway; throws when it fails.
std::string sway_command(const std::vector<std::string>& args);
// The process whose window has the keyboard focus on the tests' Sway (0: none).
pid_t sway_focused_pid();
// The tests' Sway as WAYLAND_DISPLAY (an absolute path).
std::string sway_wayland_display();
// The X display of the tests' Sway's XWayland.
std::string sway_xwayland_display();

// One real application with the keyboard focus that records exactly the text it
// receives. Started in a UTF-8 locale whatever the test's own locale is.
class TextTarget {
public:
    explicit TextTarget(TargetKind kind);
    ~TextTarget();
    TextTarget(const TextTarget&) = delete;
    TextTarget& operator=(const TextTarget&) = delete;

    TargetKind kind() const { return _kind; }
    // Forgets what was received so far and gives the window the keyboard focus again.
    void clear();
    // Gives the window the keyboard focus (and waits until it has it).
    void focus();
    std::string received() const;
    // On the tests' Sway (a native Wayland window or an XWayland one).
    bool on_sway() const {
        return _kind == TargetKind::wayland_qt || _kind == TargetKind::foot || _kind == TargetKind::xwayland_xterm;
    }
    pid_t pid() const { return _pid; }
    // Qt targets only: puts plain text, HTML and an image on the clipboard.
    void offer_rich_clipboard();
    // Waits until exactly `expected` has arrived, or until `timeout` passes, or
    // until what arrived stopped changing for a while and is not a start of
    // `expected`; returns what arrived.
    std::string wait_for(const std::string& expected,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

private:
    void _command(const std::string& line, const std::string& answer);
    std::string _read_line();

    TargetKind _kind;
    TempDir _dir;
    std::string _output;
    pid_t _pid = -1;
    int _in = -1;  // the target's standard input (Qt and GTK targets)
    int _out = -1; // the target's standard output
    std::string _window;
};

} // namespace tessivo::test
