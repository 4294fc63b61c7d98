#pragma once

#include "platlib/hotkey_notation.h"
#include "platlib/linux/x11_support.h"

#include <X11/extensions/record.h>

#include <functional>
#include <thread>

namespace tessivo::platform::x11 {

// Reports every key press and release anywhere on the X server (XRecord
// extension) with the key's identity: side-specific modifiers, named keys and
// character keys by their unshifted character, so a press and its release carry
// the same identity whatever modifiers are held. Handlers run on the listener's
// own thread. start/stop from one owner thread.
class X11KeyListener {
public:
    using Handler = std::function<void(const Key&)>;

    X11KeyListener(Handler on_press, Handler on_release);
    ~X11KeyListener();
    X11KeyListener(const X11KeyListener&) = delete;
    X11KeyListener& operator=(const X11KeyListener&) = delete;

    // Returns once the server records key events. Throws when the display or the
    // RECORD extension is unavailable.
    void start();
    // Ends the thread and the recording; returns promptly.
    void stop();

private:
    static void _intercept(char* self, XRecordInterceptData* data);
    void _run();

    Handler on_press_;
    Handler on_release_;
    DisplayPtr control_; // requests and keymap look-ups
    DisplayPtr data_;    // the recorded event stream
    unsigned long context_ = 0;
    WakePipe wake_;
    std::thread thread_;
};

} // namespace tessivo::platform::x11
