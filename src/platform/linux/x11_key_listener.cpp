/*
 * Records key events from the X server and turns them into press and release callbacks. Two
 * connections share the work: _control carries requests and keymap look-ups, _data carries the
 * recorded stream. _run() pumps _data, which makes Xlib call _intercept(); that passes each key
 * event to _key_event(). Releases wait in _pending_release until the next key event or a quiet
 * poll round settles whether they were automatic repeat. stop() must join the thread before it
 * touches either connection.
 */
#include "platform/linux/x11_key_listener.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/named_thread.h"

#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace tessivo::platform::x11 {

X11KeyListener::X11KeyListener(Handler on_press, Handler on_release, std::function<void()> on_tick)
    : _on_press(std::move(on_press)), _on_release(std::move(on_release)), _on_tick(std::move(on_tick)) {}

X11KeyListener::~X11KeyListener() {
    stop();
}

void X11KeyListener::start() {
    if (_thread.joinable())
        throw Error("the key listener is already running");
    // Enabling the context ties up the data connection with the event stream, so other requests
    // need a connection of their own.
    DisplayPtr control = open_display("key listener");
    DisplayPtr data = open_display("key listener");
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control.get(), &major, &minor))
        throw Error("the X server has no RECORD extension, needed to watch the keyboard for push-to-talk");

    XRecordRange* range = XRecordAllocRange();
    if (!range)
        throw Error("out of memory setting up the key listener");
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordContext context;
    {
        ErrorTrap trap(control.get());
        context = XRecordCreateContext(control.get(), 0, &clients, 1, &range, 1);
        // The create request fails asynchronously; syncing the trap brings the error here, where
        // the range can still be freed.
        if (int code = trap.sync(); code || !context) {
            XFree(range);
            throw Error("cannot record key events: " + (code ? trap.describe(code) : std::string("no context")));
        }
    }
    XFree(range);

    // The asynchronous form returns at once and leaves delivery to XRecordProcessReplies(); the
    // blocking form would not return until recording ended.
    if (!XRecordEnableContextAsync(data.get(), context, &X11KeyListener::_intercept, reinterpret_cast<char*>(this))) {
        XRecordFreeContext(control.get(), context);
        throw Error("cannot enable the key event recording");
    }
    // The enable request may still sit in Xlib's output buffer, and the wait below asks over the
    // other connection, which does not flush this one.
    XFlush(data.get());
    // Return only once the server records: a key pressed right after start counts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (true) {
        XRecordState* state = nullptr;
        bool enabled = XRecordGetContext(control.get(), context, &state) && state && state->enabled;
        if (state)
            XRecordFreeState(state);
        if (enabled)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            // The server may still enable the context late, so it is disabled before being freed.
            XRecordDisableContext(control.get(), context);
            XRecordFreeContext(control.get(), context);
            throw Error("the X server did not start recording key events");
        }
        XRecordProcessReplies(data.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    // Members are filled after the last throw, so a failed start leaves the object stopped and the
    // local pointers close both connections. The thread comes last because _run() reads _data at
    // once.
    _control = std::move(control);
    _data = std::move(data);
    _context = context;
    _thread = named_thread("ptt-listener", [this] { _run(); });
}

Key X11KeyListener::_identity(unsigned keycode) {
    // Level one of the first group: the key's identity without the modifiers
    // held now, read fresh because the keymap can change.
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(_control.get(), KeyCode(keycode), 1, &per_code);
    KeySym keysym = syms && per_code > 0 ? syms[0] : NoSymbol;
    if (syms)
        XFree(syms);
    // A key without a symbol still needs a stable identity: keycode 200 becomes "keycode_200".
    if (keysym == NoSymbol)
        return Key::named_key("keycode_" + std::to_string(keycode));
    return key_from_keysym(keysym);
}

std::set<Key> X11KeyListener::held_keys() {
    char keys[32] = {};
    XQueryKeymap(_control.get(), keys);
    std::set<Key> held;
    // The reply is a bit map of 256 keycodes, and X keycodes begin at 8. Keycode 38 is bit 6 of
    // byte 4. Keys that share an identity merge into one set entry.
    for (unsigned code = 8; code < 256; ++code)
        if (keys[code / 8] & (1 << (code % 8)))
            held.insert(_identity(code));
    return held;
}

void X11KeyListener::_flush_release() {
    if (!_pending_release)
        return;
    // The entry is cleared before the handler runs, so a handler that throws does not get the same
    // release again.
    Key key = std::move(_pending_release->key);
    _pending_release.reset();
    _on_release(key);
}

void X11KeyListener::_key_event(bool press, unsigned keycode, unsigned long time) {
    // Release of keycode 38 at time 5000 followed by its press at 5000 cancels out; a press at
    // 5030 instead reports the release first, then the new press.
    if (press && _pending_release && _pending_release->keycode == keycode && _pending_release->time == time) {
        _pending_release.reset(); // automatic repeat: neither the release nor the press happened
        return;
    }
    _flush_release();
    if (press) {
        _on_press(_identity(keycode));
    } else {
        // Held back until the next event shows whether it is a repeat.
        _pending_release = PendingRelease{keycode, time, _identity(keycode), std::chrono::steady_clock::now()};
    }
}

void X11KeyListener::_intercept(char* self_ptr, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<X11KeyListener*>(self_ptr);
    // Xlib's C code calls this function, so no exception may leave it.
    try {
        // data_len counts 4-byte units. Eight bytes cover the type, the keycode and the time at
        // offset 4.
        if (data->category == XRecordFromServer && data->data_len * 4 >= 8) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(data->data);
            // The top bit of the type byte marks events sent by a client and is masked off.
            int type = bytes[0] & 0x7F;
            unsigned keycode = bytes[1];
            // The event's server time, compared only with another event's (byte order does not matter).
            std::uint32_t time = 0;
            std::memcpy(&time, bytes + 4, sizeof time);
            if (type == KeyPress || type == KeyRelease)
                self->_key_event(type == KeyPress, keycode, time);
        }
    } catch (const std::exception& e) {
        logging::log_exception(*logging::get("tessivo.platform"), spdlog::level::err, e,
                               std::string("Key listener handler failed: ") + e.what());
    } catch (...) {
        logging::get("tessivo.platform")->error("Key listener handler failed");
    }
    // The callback owns the data, so it is freed for other categories and after a caught exception
    // too.
    XRecordFreeData(data);
}

void X11KeyListener::_run() {
    Display* data = _data.get();
    pollfd fds[2] = {{ConnectionNumber(data), POLLIN, 0}, {_wake.read_fd(), POLLIN, 0}};
    auto next_tick = std::chrono::steady_clock::now() + TICK;
    while (true) {
        // Runs before poll() because Xlib may already have read events into its own buffer, which
        // the socket would no longer show as ready.
        XRecordProcessReplies(data);
        int n = poll(fds, 2, 20);
        if (n > 0 && (fds[1].revents & POLLIN))
            break;
        // Input is processed before the timed work below, so a press already waiting can still
        // cancel its release.
        if (n > 0)
            continue;
        auto now = std::chrono::steady_clock::now();
        try {
            // A release with no press right behind it within a poll round is a real one.
            if (_pending_release && now - _pending_release->seen >= std::chrono::milliseconds(20))
                _flush_release();
            if (_on_tick && now >= next_tick) {
                // Set before the call, so a throwing tick waits for its next turn. Counting from
                // now means missed ticks are not made up.
                next_tick = now + TICK;
                _on_tick();
            }
        } catch (const std::exception& e) {
            logging::log_exception(*logging::get("tessivo.platform"), spdlog::level::err, e,
                                   std::string("Key listener handler failed: ") + e.what());
        }
    }
}

// Does nothing when no thread runs, so the destructor may follow an explicit stop().
void X11KeyListener::stop() {
    if (!_thread.joinable())
        return;
    _wake.wake();
    _thread.join();
    XRecordDisableContext(_control.get(), _context);
    XSync(_control.get(), False);
    XRecordFreeContext(_control.get(), _context);
    XSync(_control.get(), False);
    _data.reset();
    _control.reset();
}

} // namespace tessivo::platform::x11
