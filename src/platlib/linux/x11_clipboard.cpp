/*
 * Owns, serves and reads the X CLIPBOARD selection from one dedicated thread. Public calls wrap
 * their work in a closure, queue it with _post and wait on a future; _run takes the queue, runs
 * the closures and then dispatches X events. The ownership state (owned_, text_, owned_since_) is
 * touched by that thread alone and needs no lock, while mutex_ guards the queue and the stop flag.
 * A task that waits for the server or another client does so in _wait_for, which goes on answering
 * paste requests meanwhile.
 */
#include "platlib/linux/x11_clipboard.h"

#include "core/errors.h"
#include "core/named_thread.h"

#include <X11/Xatom.h>

#include <future>

namespace tessivo::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Latin-1 bytes equal the first 256 Unicode code points, so each becomes one or two UTF-8 bytes.
std::string latin1_to_utf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += char(c);
        } else {
            // 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Characters outside Latin-1 become "?".
std::string utf8_to_latin1(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The lead byte decides the length. A stray continuation byte or an invalid lead counts as
        // one byte and ends up as "?" below.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (length == 2 && i + 1 < text.size()) {
            // 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9, which fits; 0xC4 0x80 gives 0x100 and
            // becomes "?".
            unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            out += cp <= 0xFF ? char(cp) : '?';
        } else {
            out += length == 1 && c < 0x80 ? char(c) : '?';
        }
        // Skips the whole sequence, so a three-byte character yields a single "?". A sequence cut
        // off at the end steps past size(), which also ends the loop.
        i += length;
    }
    return out;
}

} // namespace

X11Clipboard::X11Clipboard() : display_(open_display("clipboard")) {
    Display* d = display_.get();
    // Never mapped: the window serves as selection owner and as the place where other clients put
    // their data.
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    // _server_time and incremental reads both wait for PropertyNotify; without this mask they
    // would run into their deadlines.
    XSelectInput(d, window_, PropertyChangeMask);
    auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
    // Aggregate initialisation: the order must match the fields of Atoms.
    atoms_ = {atom("CLIPBOARD"), atom("TARGETS"), atom("TIMESTAMP"),         atom("UTF8_STRING"),
              atom("TEXT"),      atom("INCR"),    atom("TESSIVO_SELECTION"), atom("TESSIVO_TIME")};
    XSync(d, False);
    // Started last, because _run uses the display, window and atoms at once.
    thread_ = named_thread("x11-clipboard", [this] { _run(); });
}

X11Clipboard::~X11Clipboard() {
    {
        std::lock_guard lock(mutex_);
        // _run checks this flag before it takes the queue, so tasks still queued then are dropped.
        stopping_ = true;
    }
    wake_.wake();
    // Once the thread has ended, this one has the display to itself for the calls below.
    thread_.join();
    XDestroyWindow(display_.get(), window_);
    XSync(display_.get(), False);
}

X11Clipboard& X11Clipboard::shared() {
    // Never destroyed: it keeps serving what it holds until the process ends.
    static X11Clipboard* instance = new X11Clipboard();
    return *instance;
}

void X11Clipboard::_post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.wake();
}

std::optional<std::string> X11Clipboard::read_text(std::chrono::milliseconds timeout) {
    // Shared, because the task can outlive this call: after a timeout here it may still set a
    // result that nobody reads.
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto result = promise->get_future();
    // Fixed before queueing, so time spent behind other tasks counts against the timeout.
    auto deadline = Clock::now() + timeout;
    _post([this, promise, deadline] {
        try {
            promise->set_value(_fetch(deadline));
        } catch (...) {
            // Hands the failure to the caller; escaping from the task, it would end the process.
            promise->set_exception(std::current_exception());
        }
    });
    // _fetch gives up at the deadline by itself. The extra two seconds cover a task that is still
    // queued behind another, so the default of 1000 ms can block for 3 s.
    if (result.wait_for(timeout + std::chrono::seconds(2)) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

void X11Clipboard::write_text(const std::string& text) {
    auto promise = std::make_shared<std::promise<void>>();
    auto result = promise->get_future();
    // The text is captured by value, since the task may run after the caller has timed out and its
    // string is gone.
    _post([this, promise, text] {
        try {
            _write(text);
            promise->set_value();
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (result.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
        throw Error("the clipboard did not answer");
    result.get();
}

void X11Clipboard::_run() {
    Display* d = display_.get();
    while (true) {
        // Drained before the queue is taken: a task posted after the swap then leaves a fresh
        // wake-up for the wait below. Draining later could swallow it.
        wake_.drain();
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            // Tasks run outside the lock, so _post does not block while a slow read is in
            // progress.
            tasks.swap(tasks_);
        }
        for (auto& task : tasks)
            task();
        // Tasks may have left events in Xlib's own queue, where the socket no longer shows them,
        // so it must be emptied before sleeping.
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            _handle_event(event);
        }
        wait_for_events(d, &wake_);
    }
}

// Other events are ignored, among them late replies to a read that has already timed out.
void X11Clipboard::_handle_event(XEvent& event) {
    if (event.type == SelectionRequest) {
        _serve(event.xselectionrequest);
    } else if (event.type == SelectionClear && event.xselectionclear.selection == atoms_.clipboard) {
        owned_ = false;
        text_.clear();
    }
}

// A reply goes out in every case. A property of None tells the requestor that it was refused, so
// it need not wait for its own timeout.
void X11Clipboard::_serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = request.display;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Obsolete clients name no property: the target is the property then.
    Atom property = request.property == None ? request.target : request.property;
    // Refuses requests from before the clipboard was taken: with owned_since_ at 5000, time 4990
    // fails and 5000 passes. CurrentTime on either side cannot be compared and passes.
    bool current = request.time == CurrentTime || owned_since_ == CurrentTime || request.time >= owned_since_;
    // The requestor may vanish at any moment; its errors must not reach the process's handler.
    ErrorTrap trap(display_.get());
    // _answer stores the data first, because the requestor reads the property as soon as the event
    // arrives.
    if (owned_ && request.selection == atoms_.clipboard && current && _answer(request, request.target, property))
        reply.property = property;
    XSendEvent(display_.get(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    trap.sync();
}

// Writes the data in the form asked for into the requestor's property. Returns false, with the
// property untouched, for an unknown target or a text that is too long.
bool X11Clipboard::_answer(const XSelectionRequestEvent& request, Atom target, Atom property) {
    Display* d = display_.get();
    if (target == atoms_.targets) {
        Atom offered[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8, atoms_.text, XA_STRING};
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), 5);
        return true;
    }
    if (target == atoms_.timestamp) {
        // Xlib takes format 32 data as an array of long, even where long has 64 bits; a 32-bit
        // variable would be read past its end.
        long since = long(owned_since_);
        XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&since), 1);
        return true;
    }
    std::string bytes;
    Atom type;
    if (target == atoms_.utf8 || target == atoms_.text) {
        bytes = text_;
        type = atoms_.utf8;
    } else if (target == XA_STRING) {
        bytes = utf8_to_latin1(text_);
        type = XA_STRING;
    } else {
        return false;
    }
    // One request carries the whole text (big requests make that megabytes);
    // larger texts would need the incremental protocol and are refused.
    long max_request = XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    // The limit counts units of four bytes, and 1024 bytes are kept back for the request's own
    // fields: 65535 units allow 261116 bytes of text.
    if (long(bytes.size()) > max_request * 4 - 1024)
        return false;
    XChangeProperty(d, request.requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    return true;
}

std::optional<XEvent> X11Clipboard::_wait_for(Clock::time_point deadline,
                                              const std::function<bool(const XEvent&)>& match) {
    Display* d = display_.get();
    while (true) {
        // Events that have already arrived are examined before the deadline is checked, so even an
        // expired deadline can still find its match.
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (match(event))
                return event;
            _handle_event(event);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        // No wake pipe here: tasks posted meanwhile stay queued until the current one returns.
        wait_for_events(d, nullptr, int(left));
    }
}

Time X11Clipboard::_server_time() {
    // An empty append changes nothing but yields a PropertyNotify with the server's time.
    Display* d = display_.get();
    XChangeProperty(d, window_, atoms_.time_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    auto event = _wait_for(Clock::now() + std::chrono::seconds(1), [this](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == atoms_.time_probe;
    });
    // Without an answer within a second the time is unknown; _serve then skips its age check for
    // this ownership.
    return event ? event->xproperty.time : CurrentTime;
}

void X11Clipboard::_write(const std::string& text) {
    Display* d = display_.get();
    Time now = _server_time();
    XSetSelectionOwner(d, atoms_.clipboard, window_, now);
    // The server silently ignores a claim with an outdated time, so success shows only by asking
    // who the owner is.
    if (XGetSelectionOwner(d, atoms_.clipboard) != window_)
        throw Error("the X server did not hand over the clipboard");
    // Set only after the check, so a refused claim leaves the state as it was. No event is handled
    // in between, so no paste request is answered with the old text under the new ownership.
    owned_ = true;
    text_ = text;
    owned_since_ = now;
}

std::optional<std::string> X11Clipboard::_fetch(Clock::time_point deadline) {
    Display* d = display_.get();
    while (XPending(d) > 0) { // a pending SelectionClear changes the answer
        XEvent event;
        XNextEvent(d, &event);
        _handle_event(event);
    }
    Window owner = XGetSelectionOwner(d, atoms_.clipboard);
    if (owner == None)
        return std::string();
    if (owner == window_)
        return owned_ ? std::optional(text_) : std::nullopt;

    // UTF-8 first, as STRING can carry Latin-1 alone. Both attempts share one deadline.
    for (Atom target : {atoms_.utf8, XA_STRING}) {
        // Removes what an abandoned transfer may have left, so it is not taken for the new answer.
        XDeleteProperty(d, window_, atoms_.property);
        XConvertSelection(d, atoms_.clipboard, target, atoms_.property, window_, CurrentTime);
        XFlush(d);
        auto notify = _wait_for(deadline, [this](const XEvent& e) {
            return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                   e.xselection.selection == atoms_.clipboard;
        });
        if (!notify)
            return std::nullopt;
        // The owner refused this target; try the next.
        if (notify->xselection.property == None)
            continue;

        auto take = [&](std::string& out) -> std::optional<Atom> {
            Atom type = None;
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            // The length counts units of four bytes, so one call reads just under 2 GiB. True
            // deletes the property after reading, which in an incremental transfer asks the owner
            // for the next chunk.
            if (XGetWindowProperty(d, window_, atoms_.property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type, &format,
                                   &count, &after, &data) != Success)
                return std::nullopt;
            // An INCR property holds a size hint, not text.
            if (data && type != atoms_.incr)
                out.append(reinterpret_cast<const char*>(data), count * size_t(format / 8));
            if (data)
                XFree(data);
            return type;
        };
        std::string text;
        auto type = take(text);
        if (!type)
            return std::nullopt;
        if (*type == atoms_.incr) {
            // Incremental transfer: the owner sends chunks, each announced by a new
            // property value; an empty chunk ends it.
            text.clear();
            while (true) {
                // Reading deletes the property and raises an event too, hence the test for a new
                // value. The deadline covers the whole transfer, not each chunk.
                auto chunk_ready = _wait_for(deadline, [this](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window_ &&
                           e.xproperty.atom == atoms_.property && e.xproperty.state == PropertyNewValue;
                });
                if (!chunk_ready)
                    return std::nullopt;
                size_t before = text.size();
                if (!take(text))
                    return std::nullopt;
                if (text.size() == before)
                    break;
            }
        }
        return target == XA_STRING ? latin1_to_utf8(text) : text;
    }
    return std::nullopt;
}

} // namespace tessivo::platform::x11
