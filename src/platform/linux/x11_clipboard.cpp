/*
 * Owns and reads X selections on one dedicated thread, so paste requests are answered while
 * callers block. Public methods that touch a selection queue a task under _mutex, wake the thread
 * and wait for its result; _run alternates between tasks and X events. A task that needs an answer
 * from X waits in _wait_for, which keeps handling unrelated events, so _owned can change during
 * such a wait. _owned belongs to the thread and takes no lock, while the task queue and the fetch
 * counters are shared under _mutex. Borrowing a selection runs through save, offer_text,
 * expect_fetch_by, wait_until_fetched and restore, in that order.
 */
#include "platform/linux/x11_clipboard.h"

#include "core/errors.h"
#include "core/named_thread.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>

namespace tessivo::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// A Latin-1 byte equals its code point, so a byte from 0x80 up becomes exactly two UTF-8 bytes:
// 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
std::string latin1_to_utf8(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x80) {
            out += char(c);
        } else {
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
        // The lead byte alone decides the length. A stray continuation byte or an invalid lead
        // counts as length 1 and is replaced on its own, so the loop always advances.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (length == 2 && i + 1 < text.size()) {
            // 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9, which fits one Latin-1 byte.
            unsigned cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            out += cp <= 0xFF ? char(cp) : '?';
        } else {
            // A three- or four-byte character gives a single "?", since i then skips its whole
            // length. A two-byte lead at the very end of the text also lands here, so no byte past
            // the end is read.
            out += length == 1 && c < 0x80 ? char(c) : '?';
        }
        i += length;
    }
    return out;
}

// Bytes per item as Xlib stores property data in memory.
size_t item_size(int format) {
    // Format 32 means one long per item whatever the size of a long: on 64-bit Linux three atoms
    // take 24 bytes in memory but 12 in the X protocol.
    return format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
}

} // namespace

// Counts bytes as held in memory, so a format 32 item weighs sizeof(long) against the limit in
// _save.
size_t SelectionContents::bytes() const {
    size_t total = 0;
    for (const SelectionTarget& t : targets)
        total += t.data.size();
    return total;
}

X11Clipboard::X11Clipboard() : _display(open_display("clipboard")) {
    Display* d = _display.get();
    // This window is not mapped; it exists to own selections, to receive converted data as
    // properties and to get the related events.
    _window = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    // Without this mask no PropertyNotify arrives, and both _server_time and the incremental
    // transfers in _convert would wait until they time out.
    XSelectInput(d, _window, PropertyChangeMask);
    auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
    // The values are matched to the fields of Atoms by position, so this list and that declaration
    // must keep the same order.
    _atoms = {atom("CLIPBOARD"),
              XA_PRIMARY,
              atom("TARGETS"),
              atom("TIMESTAMP"),
              atom("MULTIPLE"),
              atom("SAVE_TARGETS"),
              atom("UTF8_STRING"),
              atom("TEXT"),
              atom("text/plain"),
              atom("text/plain;charset=utf-8"),
              atom("INCR"),
              atom("TESSIVO_SELECTION"),
              atom("TESSIVO_TIME"),
              atom("ATOM_PAIR"),
              atom("DELETE"),
              atom("INSERT_SELECTION"),
              atom("INSERT_PROPERTY"),
              atom("CLIPBOARD_MANAGER")};
    XSync(d, False);
    // Started last, because _run uses the display, the window and the atoms at once. They are set
    // up before the thread exists, so reading the atoms from other threads needs no lock.
    _thread = named_thread("x11-clipboard", [this] { _run(); });
}

X11Clipboard::~X11Clipboard() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.wake();
    // The thread uses the window and the connection until it ends, so both may be torn down only
    // after the join.
    _thread.join();
    XDestroyWindow(_display.get(), _window);
    XSync(_display.get(), False);
}

namespace {
std::atomic<X11Clipboard*> shared_instance{nullptr};
}

// A throwing constructor leaves the static uninitialised, so the next call tries again. The
// pointer is published separately so that existing() can look without creating an instance.
X11Clipboard& X11Clipboard::shared() {
    // Never destroyed: it keeps serving what it holds until the process ends.
    static X11Clipboard* instance = [] {
        auto* created = new X11Clipboard();
        shared_instance = created;
        return created;
    }();
    return *instance;
}

X11Clipboard* X11Clipboard::existing() {
    return shared_instance.load();
}

bool X11Clipboard::hand_over_to_manager(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    try {
        // The task gets a deadline fixed before queueing, so time spent in the queue counts too.
        // The extra second lets the task reach its own deadline and report before _call gives up
        // on it.
        return _call<bool>([this, deadline] { return _hand_over(deadline); }, timeout + std::chrono::seconds(1));
    } catch (const Error&) {
        return false;
    }
}

bool X11Clipboard::_hand_over(Clock::time_point deadline) {
    Display* d = _display.get();
    auto it = _owned.find(_atoms.clipboard);
    // All three conditions are needed: there are contents to hand over, the server still names
    // this window as owner, and some client owns the manager selection.
    if (it == _owned.end() || XGetSelectionOwner(d, _atoms.clipboard) != _window ||
        XGetSelectionOwner(d, _atoms.manager) == None)
        return false;
    // The forms to keep, as the clipboard manager protocol asks.
    std::vector<Atom> forms;
    for (const SelectionTarget& t : it->second.contents.targets)
        forms.push_back(t.target);
    // The list goes onto the window before the request is sent, because the manager reads it from
    // the property named in that request.
    XChangeProperty(d, _window, _atoms.property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(forms.data()), int(forms.size()));
    XConvertSelection(d, _atoms.manager, _atoms.save_targets, _atoms.property, _window, CurrentTime);
    XFlush(d);
    // The manager asks for the forms meanwhile; they are served while waiting.
    auto notify = _wait_for(deadline, [this](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == _window &&
               e.xselection.selection == _atoms.manager;
    });
    // A notify whose property is None is the manager's refusal, and an empty result means the
    // deadline passed; both count as not kept.
    return notify && notify->xselection.property != None;
}

Atom X11Clipboard::_atom(Selection selection) const {
    return selection == Selection::clipboard ? _atoms.clipboard : _atoms.primary;
}

void X11Clipboard::_post(std::function<void()> task) {
    {
        std::lock_guard lock(_mutex);
        _tasks.push_back(std::move(task));
    }
    _wake.wake();
}

// Runs a task on the clipboard thread and passes its value or exception back through a future. A
// timeout throws but does not cancel the task, which may still run later; hence the promise is
// shared and tasks must capture by value, never by reference to the caller's stack. Calling this
// from the clipboard thread itself would block until the timeout, since that thread is the one
// that runs the queue.
template <class T> T X11Clipboard::_call(std::function<T()> task, std::chrono::milliseconds timeout) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    _post([promise, task = std::move(task)] {
        try {
            if constexpr (std::is_void_v<T>) {
                task();
                promise->set_value();
            } else {
                promise->set_value(task());
            }
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    });
    if (result.wait_for(timeout) != std::future_status::ready)
        throw Error("the clipboard did not answer");
    return result.get();
}

std::optional<std::string> X11Clipboard::read_text(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    try {
        return _call<std::optional<std::string>>([this, deadline] { return _fetch_text(deadline); },
                                                 timeout + std::chrono::seconds(2));
    } catch (const Error&) {
        return std::nullopt;
    }
}

void X11Clipboard::write_text(const std::string& text) {
    _call<void>([this, text] { _take(_atoms.clipboard, _text_contents(text), false); }, std::chrono::seconds(3));
}

SelectionContents X11Clipboard::save(Selection selection, const SaveLimits& limits) {
    Atom atom = _atom(selection);
    SelectionContents contents = _call<SelectionContents>([this, atom, limits] { return _save(atom, limits); },
                                                          limits.timeout + std::chrono::seconds(2));
    // Contents without a single form cannot be served again, so they are returned as if there had
    // been no owner.
    if (contents.targets.empty())
        return {};
    return contents;
}

void X11Clipboard::offer_text(const std::vector<Selection>& selections, const std::string& text) {
    {
        // Reset before the selections are taken, so that a fetch of the new text cannot be counted
        // and then wiped. This also drops the expected client, so expect_fetch_by has to come
        // after this call.
        std::lock_guard lock(_mutex);
        _fetches = 0;
        _fetch_client = 0;
    }
    std::vector<Atom> atoms;
    for (Selection s : selections)
        atoms.push_back(_atom(s));
    _call<void>(
        [this, atoms, text] {
            for (Atom a : atoms)
                _take(a, _text_contents(text), true);
        },
        std::chrono::seconds(3));
}

void X11Clipboard::restore(Selection selection, const SelectionContents& contents) {
    Atom atom = _atom(selection);
    _call<void>(
        [this, atom, contents] {
            // The two selections differ when nobody owned them: CLIPBOARD is taken with empty
            // text, while PRIMARY is released below.
            if (contents.owned || atom == _atoms.clipboard) {
                // A clipboard nobody held before is left holding nothing but the empty text.
                _take(atom, contents.owned ? contents : _text_contents(""), false);
                return;
            }
            Display* d = _display.get();
            // Released only while this window is still the owner; otherwise the call would take
            // the selection away from a client that claimed it in the meantime.
            if (XGetSelectionOwner(d, atom) == _window)
                XSetSelectionOwner(d, atom, None, _server_time());
            _owned.erase(atom);
        },
        std::chrono::seconds(3));
}

void X11Clipboard::expect_fetch_by(Window window) {
    std::lock_guard lock(_mutex);
    // A client's resources share the bits outside the server's resource mask.
    _fetch_client = window == None || window == PointerRoot ? 0 : window & ~resource_mask(_display.get());
    _fetches = 0;
    _last_request = {};
}

// Sleeps until the quiet period after the last request has run out. With quiet at 100 ms and a
// request at 40 ms it wakes at 140 ms; a further request at 90 ms moves that to 190 ms. Every
// wakeup recomputes the state, so spurious ones do no harm. At the deadline a fetch counts even if
// the quiet period is not over.
bool X11Clipboard::wait_until_fetched(Clock::time_point deadline, std::chrono::milliseconds quiet) {
    std::unique_lock lock(_mutex);
    while (true) {
        auto now = Clock::now();
        if (_fetches > 0 && now - _last_request >= quiet)
            return true;
        if (now >= deadline)
            return _fetches > 0;
        auto wake = _fetches > 0 ? std::min(deadline, _last_request + quiet) : deadline;
        _fetch_changed.wait_until(lock, wake);
    }
}

SelectionContents X11Clipboard::_text_contents(const std::string& text) const {
    SelectionContents contents;
    contents.owned = true;
    auto add = [&](Atom target, Atom type, const std::string& bytes) {
        // With format 8 an item is one byte, so the item count equals the byte count.
        contents.targets.push_back({target, type, 8, bytes.size(), bytes});
    };
    add(_atoms.utf8, _atoms.utf8, text);
    add(_atoms.plain_utf8, _atoms.plain_utf8, text);
    // A request for TEXT leaves the encoding to the owner, so the reply names UTF8_STRING as the
    // actual type. STRING is defined as Latin-1, hence the conversion for it below.
    add(_atoms.text, _atoms.utf8, text);
    add(_atoms.plain, _atoms.plain, text);
    add(XA_STRING, XA_STRING, utf8_to_latin1(text));
    return contents;
}

void X11Clipboard::_run() {
    Display* d = _display.get();
    while (true) {
        // Drained before the tasks are taken: a wake that arrives afterwards stays in the pipe and
        // ends the next wait at once. Draining later could swallow the wake of a task that was
        // just queued.
        _wake.drain();
        if (!run_waiting_tasks(_mutex, _stopping, _tasks))
            return;
        // Xlib may already have read events into its own queue, for instance while a task ran.
        // Waiting on the connection would not show those, so the queue is emptied before sleeping.
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            _handle_event(event);
        }
        wait_for_events(d, &_wake);
    }
}

void X11Clipboard::_handle_event(XEvent& event) {
    if (event.type == SelectionRequest) {
        _serve(event.xselectionrequest);
    } else if (event.type == SelectionClear) {
        // Another client has taken the selection, so the contents are dropped and later requests
        // for them are refused.
        _owned.erase(event.xselectionclear.selection);
    }
}

// Answers one paste request: _answer writes the data to the requestor's property, then the notify
// tells it to read. The notify is sent even on refusal, with property None, so that the requestor
// does not wait in vain. Afterwards the counters that wait_until_fetched watches are updated.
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
    auto it = _owned.find(request.selection);
    // A request stamped before this ownership began is meant for an earlier owner: with since at
    // 5000, one at 4990 is refused. CurrentTime on either side carries no usable time and is
    // accepted.
    bool current = it != _owned.end() &&
                   (request.time == CurrentTime || it->second.since == CurrentTime || request.time >= it->second.since);
    // The requestor may vanish at any moment; its errors must not reach the process's handler.
    ErrorTrap trap(_display.get());
    if (current && _answer(request, it->second, property))
        reply.property = property;
    XSendEvent(_display.get(), request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // X errors arrive asynchronously; only after this sync is it known whether the property and
    // the notify reached a living window.
    bool delivered = trap.sync() == 0;
    if (current && it->second.counts_fetches && request.requestor != _window) {
        std::lock_guard lock(_mutex);
        if (_fetch_client != 0 && (request.requestor & ~resource_mask(_display.get())) != _fetch_client)
            return;
        // Every request from the expected client restarts the quiet period, even a refused one,
        // but only a delivered form counts as a fetch. Asking for TARGETS or TIMESTAMP does not
        // yet paste anything.
        _last_request = Clock::now();
        if (delivered && reply.property != None && request.target != _atoms.targets &&
            request.target != _atoms.timestamp)
            ++_fetches;
        _fetch_changed.notify_all();
    }
}

bool X11Clipboard::_answer(const XSelectionRequestEvent& request, const Owned& owned, Atom property) {
    Display* d = _display.get();
    if (request.target == _atoms.targets) {
        std::vector<Atom> offered = {_atoms.targets, _atoms.timestamp};
        for (const SelectionTarget& t : owned.contents.targets)
            if (std::find(offered.begin(), offered.end(), t.target) == offered.end())
                offered.push_back(t.target);
        XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered.data()), int(offered.size()));
        return true;
    }
    if (request.target == _atoms.timestamp) {
        // Format 32 data must be handed to Xlib as longs.
        long since = long(owned.since);
        XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&since), 1);
        return true;
    }
    auto it = std::find_if(owned.contents.targets.begin(), owned.contents.targets.end(),
                           [&](const SelectionTarget& t) { return t.target == request.target; });
    if (it == owned.contents.targets.end())
        return false;
    // One request carries the whole form (big requests make that megabytes);
    // larger ones would need the incremental protocol and are refused.
    long max_request = XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    if (long(it->items * size_t(it->format / 8)) > max_request * 4 - 1024)
        return false;
    XChangeProperty(d, request.requestor, property, it->type, it->format, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data.data()), int(it->items));
    return true;
}

// Returns the first event that match accepts and passes the others to _handle_event, so pastes are
// served during a wait. Events already pending are examined even when the deadline has passed. No
// iterator into _owned may be kept across this call.
std::optional<XEvent> X11Clipboard::_wait_for(Clock::time_point deadline,
                                              const std::function<bool(const XEvent&)>& match) {
    Display* d = _display.get();
    while (true) {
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
        // The wake pipe is left out on purpose: tasks queued meanwhile have to wait until the
        // current one finishes.
        wait_for_events(d, nullptr, int(left));
    }
}

Time X11Clipboard::_server_time() {
    // An empty append changes nothing but yields a PropertyNotify with the server's time.
    Display* d = _display.get();
    XChangeProperty(d, _window, _atoms.time_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
    XFlush(d);
    auto event = _wait_for(Clock::now() + std::chrono::seconds(1), [this](const XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == _window && e.xproperty.atom == _atoms.time_probe;
    });
    // CurrentTime is the fallback when no event comes within a second; _serve then accepts
    // requests whatever their time.
    return event ? event->xproperty.time : CurrentTime;
}

void X11Clipboard::_take(Atom selection, SelectionContents contents, bool counts_fetches) {
    Display* d = _display.get();
    Time now = _server_time();
    XSetSelectionOwner(d, selection, _window, now);
    // Setting the owner returns no result, and the server ignores it when the time is out of date,
    // so ownership is read back. On failure _owned keeps its previous entry. No event is handled
    // between here and the assignment, so a new request cannot see the old contents.
    if (XGetSelectionOwner(d, selection) != _window)
        throw Error("the X server did not hand over the clipboard");
    _owned[selection] = Owned{std::move(contents), now, counts_fetches};
}

std::optional<SelectionTarget> X11Clipboard::_convert(Atom selection, Atom target, Clock::time_point deadline,
                                                      size_t budget, bool& too_large) {
    Display* d = _display.get();
    // Removes leftovers of an earlier conversion, which could otherwise be read as the answer to
    // this one.
    XDeleteProperty(d, _window, _atoms.property);
    XConvertSelection(d, selection, target, _atoms.property, _window, CurrentTime);
    XFlush(d);
    auto notify = _wait_for(deadline, [this, selection](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == _window && e.xselection.selection == selection;
    });
    if (!notify || notify->xselection.property == None)
        return std::nullopt;

    SelectionTarget result;
    result.target = target;
    // Reads the property whole (deleting it, which asks an incremental sender for
    // the next piece); false when it is unreadable or over the budget.
    auto take = [&](bool append) -> bool {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // A read of length 0 transfers nothing but reports the full size in after, so the budget
        // is checked before any data is fetched.
        if (XGetWindowProperty(d, _window, _atoms.property, 0, 0, False, AnyPropertyType, &type, &format, &count,
                               &after, &data) != Success)
            return false;
        if (data)
            XFree(data);
        if (result.data.size() + after > budget) {
            too_large = true;
            XDeleteProperty(d, _window, _atoms.property);
            return false;
        }
        data = nullptr;
        // The length is in 4-byte units, rounded up: 10 bytes give (10 + 3) / 4 = 3 units, enough
        // for 12. As this covers the whole value, the delete flag takes effect.
        if (XGetWindowProperty(d, _window, _atoms.property, 0, long((after + 3) / 4), True, AnyPropertyType, &type,
                               &format, &count, &after, &data) != Success)
            return false;
        // The first property (or, in an incremental transfer, the first piece) names the real type.
        if (!append || result.type == _atoms.incr) {
            result.type = type;
            result.format = format ? format : 8;
        }
        // The value of an INCR property announces a transfer and is not part of the contents.
        if (data && type != _atoms.incr) {
            result.data.append(reinterpret_cast<const char*>(data), count * item_size(format));
            result.items += count;
        }
        if (data)
            XFree(data);
        return true;
    };
    if (!take(false))
        return std::nullopt;
    if (result.type == _atoms.incr) {
        // Incremental transfer: the owner sends pieces, each announced by a new
        // property value; an empty piece ends it.
        result.data.clear();
        result.items = 0;
        while (true) {
            auto piece = _wait_for(deadline, [this](const XEvent& e) {
                // Deleting the property raises PropertyNotify as well, so only a new value counts
                // as a piece.
                return e.type == PropertyNotify && e.xproperty.window == _window &&
                       e.xproperty.atom == _atoms.property && e.xproperty.state == PropertyNewValue;
            });
            if (!piece)
                return std::nullopt;
            size_t before = result.data.size();
            if (!take(true))
                return std::nullopt;
            if (result.data.size() == before)
                break;
        }
    }
    return result;
}

SelectionContents X11Clipboard::_save(Atom selection, const SaveLimits& limits) {
    Display* d = _display.get();
    // Handled first so that _owned matches what the server says about the owner below.
    while (XPending(d) > 0) { // a pending SelectionClear changes the answer
        XEvent event;
        XNextEvent(d, &event);
        _handle_event(event);
    }
    SelectionContents contents;
    Window owner = XGetSelectionOwner(d, selection);
    if (owner == None)
        return contents;
    if (owner == _window) {
        auto it = _owned.find(selection);
        if (it != _owned.end())
            return it->second.contents;
        contents.owned = true;
        contents.complete = false;
        return contents;
    }
    contents.owned = true;
    auto deadline = Clock::now() + limits.timeout;
    bool too_large = false;
    // An owner that does not even list its forms quickly is not waited for longer.
    auto list =
        _convert(selection, _atoms.targets, std::min(deadline, Clock::now() + limits.list_timeout), 1 << 20, too_large);
    // Both type atoms are accepted for the list. The format must be 32, because the data is read
    // as longs below.
    if (!list || (list->type != XA_ATOM && list->type != _atoms.targets) || list->format != 32) {
        contents.complete = false;
        return contents;
    }
    const auto* atoms = reinterpret_cast<const long*>(list->data.data());
    // These are protocol requests rather than forms of the contents. Some have side effects:
    // converting DELETE would ask the owner to delete what is selected.
    std::set<Atom> skip = {_atoms.targets,       _atoms.timestamp,        _atoms.multiple,       _atoms.save_targets,
                           _atoms.delete_target, _atoms.insert_selection, _atoms.insert_property};
    std::set<Atom> seen;
    for (unsigned long i = 0; i < list->items; ++i) {
        Atom target = Atom(atoms[i]);
        if (target == None || skip.contains(target) || !seen.insert(target).second)
            continue;
        if (contents.targets.size() >= limits.max_targets) {
            contents.complete = false;
            break;
        }
        // The min keeps the unsigned subtraction from wrapping: with a limit of 100 and 130 bytes
        // stored, the budget is 0. Stored sizes can pass the limit because format 32 items grow in
        // memory.
        size_t budget = limits.max_bytes - std::min(limits.max_bytes, contents.bytes());
        bool over = false;
        auto form = _convert(selection, target, deadline, budget, over);
        if (form && form->type != _atoms.incr)
            contents.targets.push_back(std::move(*form));
        else
            contents.complete = false;
        if (Clock::now() >= deadline) {
            contents.complete = false;
            break;
        }
    }
    return contents;
}

std::optional<std::string> X11Clipboard::_fetch_text(Clock::time_point deadline) {
    Display* d = _display.get();
    while (XPending(d) > 0) { // a pending SelectionClear changes the answer
        XEvent event;
        XNextEvent(d, &event);
        _handle_event(event);
    }
    Window owner = XGetSelectionOwner(d, _atoms.clipboard);
    if (owner == None)
        return std::string();
    if (owner == _window) {
        auto it = _owned.find(_atoms.clipboard);
        if (it == _owned.end())
            return std::nullopt;
        for (const SelectionTarget& t : it->second.contents.targets)
            if (t.target == _atoms.utf8)
                return t.data;
        return std::nullopt;
    }
    // UTF8_STRING comes first as it can hold all characters. A refusal leads on to STRING, but
    // once the deadline has passed no second attempt is made.
    for (Atom target : {_atoms.utf8, XA_STRING}) {
        bool too_large = false;
        auto form = _convert(_atoms.clipboard, target, deadline, size_t(256) << 20, too_large);
        if (!form) {
            if (Clock::now() >= deadline)
                return std::nullopt;
            continue;
        }
        return target == XA_STRING ? latin1_to_utf8(form->data) : form->data;
    }
    return std::nullopt;
}

} // namespace tessivo::platform::x11
