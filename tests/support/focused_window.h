#pragma once

// For the small X clients that stand in for the application with the keyboard
// focus (header only: they link nothing of the program).
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace tessivo::test {

// The display named by DISPLAY; exits with status 1 when it cannot be opened.
inline Display* open_display_or_exit() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open display\n");
        std::exit(1);
    }
    return d;
}

// Tells the test that started this program that its window is up and has the
// keyboard focus (the line the test waits for).
inline void say_ready() {
    std::printf("ready\n");
    std::fflush(stdout);
}

// Maps a plain white window called `name` at `x`, `y`, selects `events` on it
// (StructureNotifyMask among them), waits until it is mapped and gives it the
// keyboard focus.
inline Window map_focused_window(Display* d, const char* name, int x, int y, unsigned width, unsigned height,
                                 long events) {
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, width, height, 0, 0, 0xFFFFFF);
    XSelectInput(d, win, events);
    XStoreName(d, win, name);
    XMapRaised(d, win);
    XEvent event;
    do {
        XNextEvent(d, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(d, win, RevertToParent, CurrentTime);
    XSync(d, False);
    return win;
}

} // namespace tessivo::test
