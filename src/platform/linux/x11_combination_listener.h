#pragma once

#include "platform/linux/x11_support.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tessivo::platform::x11 {

// System-wide key combination on X11: grabs the combination on the root window
// (also with Caps Lock and Num Lock on) through its own display connection and
// calls on_activate on its own thread each time the combination is pressed
// (held-down repeats do not fire again). start/stop from one owner thread.
class X11CombinationListener {
public:
    // `combination` in the listener syntax: "+"-joined parts, named keys in angle
    // brackets ("<ctrl>+<alt>+k").
    X11CombinationListener(std::string combination, std::function<void()> on_activate);
    ~X11CombinationListener();
    X11CombinationListener(const X11CombinationListener&) = delete;
    X11CombinationListener& operator=(const X11CombinationListener&) = delete;

    // Grabs the combination and starts the thread. Throws when a key is unknown or
    // not on the keyboard, or when another client already holds the combination.
    void start();
    // Ends the thread and releases the grab; returns promptly.
    void stop();

private:
    struct Grab {
        unsigned keycode;
        unsigned modifiers;
    };

    std::vector<Grab> _resolve_grabs(Display* display) const;
    void _run();

    std::string _combination;
    std::function<void()> _on_activate;
    DisplayPtr _display;
    std::vector<Grab> _grabs;
    WakePipe _wake;
    std::thread _thread;
};

} // namespace tessivo::platform::x11
