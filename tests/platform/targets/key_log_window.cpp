// An X client standing in for the application that has the keyboard focus,
// recording every key event it receives.
//
// Usage: key_log_window <output file>
//
// Maps a window, takes the focus, prints "ready" and appends one line per key
// event to the output file: "press" or "release", the key's keysym name
// (level one) and its keycode, for example "press space 65".
#include "support/focused_window.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    Display* d = tessivo::test::open_display_or_exit();
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out)
        return 1;
    tessivo::test::map_focused_window(d, "tessivo key log", 20, 20, 300, 150,
                                      KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    tessivo::test::say_ready();
    XEvent event;
    while (true) {
        XNextEvent(d, &event);
        if (event.type != KeyPress && event.type != KeyRelease)
            continue;
        KeySym keysym = XLookupKeysym(&event.xkey, 0);
        const char* name = keysym ? XKeysymToString(keysym) : nullptr;
        std::fprintf(out, "%s %s %u\n", event.type == KeyPress ? "press" : "release", name ? name : "NoSymbol",
                     event.xkey.keycode);
        std::fflush(out);
    }
}
