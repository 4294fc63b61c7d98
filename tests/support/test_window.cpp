// A small X client standing in for the application that has the keyboard focus.
// It maps a window, takes the focus, prints "ready" on standard output and then
// writes everything it receives into the file named by its argument: typed
// characters through the input method, and on Shift+Insert or Ctrl+Shift+V the CLIPBOARD
// selection's text, requested from its owner as a terminal does.
#include "support/focused_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void save(const std::string& path, const std::string& text) {
    std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(temp.c_str(), path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s <output file> [paste delay in ms]\n", argv[0]);
        return 2;
    }
    std::setlocale(LC_ALL, "");
    XSetLocaleModifiers("@im=none");
    Display* d = tessivo::test::open_display_or_exit();
    std::string path = argv[1];
    // A slow application: it asks for the pasted text only this long after the keystroke.
    const int paste_delay_ms = argc == 3 ? std::atoi(argv[2]) : 0;
    std::string received;
    save(path, received);

    const Window win =
        tessivo::test::map_focused_window(d, "tessivo test window", 10, 10, 400, 200,
                                          KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);

    XIM im = XOpenIM(d, nullptr, nullptr, nullptr);
    XIC ic = im ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win, XNFocusWindow,
                            win, nullptr)
                : nullptr;
    Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom paste = XInternAtom(d, "TEST_WINDOW_PASTE", False);

    tessivo::test::say_ready();

    XEvent event;
    while (true) {
        XNextEvent(d, &event);
        if (XFilterEvent(&event, None))
            continue;
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
        } else if (event.type == KeyPress) {
            KeySym plain = XLookupKeysym(&event.xkey, 0);
            if (plain == XK_Insert && (event.xkey.state & ShiftMask)) {
                if (paste_delay_ms > 0)
                    usleep(useconds_t(paste_delay_ms) * 1000);
                XConvertSelection(d, clipboard, utf8, paste, win, event.xkey.time);
                continue;
            }
            if (event.xkey.state & ControlMask) {
                if ((plain == XK_v || plain == XK_V) && (event.xkey.state & ShiftMask))
                    XConvertSelection(d, clipboard, utf8, paste, win, event.xkey.time);
                continue;
            }
            char buffer[64];
            KeySym keysym = NoSymbol;
            int n;
            if (ic) {
                Status status;
                n = Xutf8LookupString(ic, &event.xkey, buffer, sizeof buffer, &keysym, &status);
                if (status != XLookupChars && status != XLookupBoth)
                    n = 0;
            } else {
                n = XLookupString(&event.xkey, buffer, sizeof buffer, &keysym, nullptr);
            }
            if (n > 0) {
                received.append(buffer, size_t(n));
                save(path, received);
            }
        } else if (event.type == SelectionNotify && event.xselection.property != None) {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, win, paste, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format, &count, &after,
                                   &data) == Success &&
                data) {
                received.append(reinterpret_cast<char*>(data), count);
                XFree(data);
                save(path, received);
            }
        }
    }
}
