// An X client standing in for the application that has the keyboard focus,
// recording every key event it receives.
//
// Usage: key_log_window <output file>
//
// Maps a window, takes the focus, prints "ready" and appends one line per key
// event to the output file: "press" or "release", the key's keysym name
// (level one) and its keycode, for example "press space 65".
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "cannot open display\n");
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out)
        return 1;
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 20, 20, 300, 150, 0, 0, 0xFFFFFF);
    XSelectInput(d, win, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XStoreName(d, win, "tessivo key log");
    XMapRaised(d, win);
    XEvent event;
    do {
        XNextEvent(d, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(d, win, RevertToParent, CurrentTime);
    XSync(d, False);
    std::printf("ready\n");
    std::fflush(stdout);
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
