#pragma once

#include "platform/hotkey_notation.h"
#include "platform/linux/x11_support.h"

#include <X11/extensions/record.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <thread>

namespace tessivo::platform::x11 {

// Reports every key press and release anywhere on the X server (XRecord
// extension) with the key's identity: side-specific modifiers, named keys and
// character keys by their unshifted character, so a press and its release carry
// the same identity whatever modifiers are held. Handlers run on the listener's
// own thread. A key's automatic repeat reports nothing: a release followed at
// once by a press of the same key at the same server time is a repeat. start/stop
// from one owner thread.
class X11KeyListener {
public:
    using Handler = std::function<void(const Key&)>;

    // `on_tick`, when given, runs on the listener's thread about every TICK.
    static constexpr std::chrono::milliseconds TICK{100};

    X11KeyListener(Handler on_press, Handler on_release, std::function<void()> on_tick = {});
    ~X11KeyListener();
    X11KeyListener(const X11KeyListener&) = delete;
    X11KeyListener& operator=(const X11KeyListener&) = delete;

    // Returns once the server records key events. Throws when the display or the
    // RECORD extension is unavailable.
    void start();
    // Ends the thread and the recording; returns promptly.
    void stop();

    // The identities of the keys held down now (a round trip). On the listener's
    // thread only (from the handlers or on_tick).
    std::set<Key> held_keys();

private:
    struct PendingRelease {
        unsigned keycode;
        unsigned long time;
        Key key;
        std::chrono::steady_clock::time_point seen;
    };

    static void _intercept(char* self, XRecordInterceptData* data);
    void _key_event(bool press, unsigned keycode, unsigned long time);
    void _flush_release();
    Key _identity(unsigned keycode);
    void _run();

    Handler _on_press;
    Handler _on_release;
    std::function<void()> _on_tick;
    std::optional<PendingRelease> _pending_release;
    DisplayPtr _control; // requests and keymap look-ups
    DisplayPtr _data;    // the recorded event stream
    unsigned long _context = 0;
    WakePipe _wake;
    std::thread _thread;
};

} // namespace tessivo::platform::x11
