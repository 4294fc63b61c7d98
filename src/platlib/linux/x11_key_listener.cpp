/*
 * Watches the keyboard of the whole X server through the RECORD extension and passes each press
 * and release to a handler as a Key. One connection controls the recording, the other carries its
 * stream. start creates the context, enables it and waits until the server confirms before it
 * launches the thread. There _run pumps the replies, and Xlib calls _intercept for each of them.
 * stop ends the thread first and the recording after it.
 */
#include "platlib/linux/x11_key_listener.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/named_thread.h"

#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <poll.h>

#include <chrono>

namespace tessivo::platform::x11 {

X11KeyListener::X11KeyListener(Handler on_press, Handler on_release)
    : on_press_(std::move(on_press)), on_release_(std::move(on_release)) {}

X11KeyListener::~X11KeyListener() {
    stop();
}

void X11KeyListener::start() {
    if (thread_.joinable())
        throw Error("the key listener is already running");
    DisplayPtr control = open_display("key listener");
    DisplayPtr data = open_display("key listener");
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control.get(), &major, &minor))
        throw Error("the X server has no RECORD extension, needed to watch the keyboard for push-to-talk");

    XRecordRange* range = XRecordAllocRange();
    if (!range)
        throw Error("out of memory setting up the key listener");
    // KeyPress and KeyRelease are adjacent event codes, so the range takes in no pointer events.
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordContext context;
    {
        ErrorTrap trap(control.get());
        context = XRecordCreateContext(control.get(), 0, &clients, 1, &range, 1);
        // The call returns an id before the server has judged the request; a refusal shows only
        // after the sync.
        if (int code = trap.sync(); code || !context) {
            XFree(range);
            throw Error("cannot record key events: " + (code ? trap.describe(code) : std::string("no context")));
        }
    }
    XFree(range);

    // The asynchronous form returns at once and leaves delivery to XRecordProcessReplies; the
    // blocking one would hold this thread until the recording ends. The server's data comes back
    // with this pointer, so the object must stay in place while recording.
    if (!XRecordEnableContextAsync(data.get(), context, &X11KeyListener::_intercept, reinterpret_cast<char*>(this))) {
        XRecordFreeContext(control.get(), context);
        throw Error("cannot enable the key event recording");
    }
    XFlush(data.get());
    // Return only once the server records: a key pressed right after start counts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (true) {
        XRecordState* state = nullptr;
        // Asked over the control connection, as the data connection is taken up by the recording.
        bool enabled = XRecordGetContext(control.get(), context, &state) && state && state->enabled;
        if (state)
            XRecordFreeState(state);
        if (enabled)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            XRecordDisableContext(control.get(), context);
            XRecordFreeContext(control.get(), context);
            throw Error("the X server did not start recording key events");
        }
        XRecordProcessReplies(data.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    control_ = std::move(control);
    data_ = std::move(data);
    context_ = context;
    thread_ = named_thread("ptt-listener", [this] { _run(); });
}

void X11KeyListener::_intercept(char* self_ptr, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<X11KeyListener*>(self_ptr);
    // Handlers are foreign code called from within Xlib, and an exception must not unwind through
    // its C frames.
    try {
        if (data->category == XRecordFromServer && data->data_len * 4 >= 4) {
            const auto* bytes = reinterpret_cast<const unsigned char*>(data->data);
            // The top bit marks events sent by a client: 0x82 & 0x7F = 2, a KeyPress. The second
            // byte is the keycode.
            int type = bytes[0] & 0x7F;
            KeyCode keycode = bytes[1];
            if (type == KeyPress || type == KeyRelease) {
                // Level one of the first group: the key's identity without the
                // modifiers held now, read fresh because the keymap can change.
                int per_code = 0;
                KeySym* syms = XGetKeyboardMapping(self->control_.get(), keycode, 1, &per_code);
                KeySym keysym = syms && per_code > 0 ? syms[0] : NoSymbol;
                if (syms)
                    XFree(syms);
                Key key = key_from_keysym(keysym);
                // A key without a symbol still gets an identity that its press and release share:
                // keycode 200 becomes "keycode_200".
                if (keysym == NoSymbol)
                    key = Key::named_key("keycode_" + std::to_string(keycode));
                (type == KeyPress ? self->on_press_ : self->on_release_)(key);
            }
        }
    } catch (const std::exception& e) {
        logging::log_exception(*logging::get("tessivo.platform"), spdlog::level::err, e,
                               std::string("Key listener handler failed: ") + e.what());
    } catch (...) {
        logging::get("tessivo.platform")->error("Key listener handler failed");
    }
    // The callback owns the data, so it is freed on every path, also after a handler has thrown.
    XRecordFreeData(data);
}

void X11KeyListener::_run() {
    Display* data = data_.get();
    pollfd fds[2] = {{ConnectionNumber(data), POLLIN, 0}, {wake_.read_fd(), POLLIN, 0}};
    while (true) {
        // Runs before the poll, since replies Xlib has already buffered do not make the socket
        // readable. The 200 ms limit brings the loop back here even when nothing arrives.
        XRecordProcessReplies(data);
        int n = poll(fds, 2, 200);
        if (n > 0 && (fds[1].revents & POLLIN))
            break;
    }
}

void X11KeyListener::stop() {
    // Makes a second call, or one without a successful start, do nothing; the destructor relies on
    // that.
    if (!thread_.joinable())
        return;
    wake_.wake();
    // _intercept uses the control connection from the listener thread, so that thread must end
    // before the calls below use it and before the connections close.
    thread_.join();
    XRecordDisableContext(control_.get(), context_);
    XSync(control_.get(), False);
    XRecordFreeContext(control_.get(), context_);
    XSync(control_.get(), False);
    data_.reset();
    control_.reset();
}

} // namespace tessivo::platform::x11
