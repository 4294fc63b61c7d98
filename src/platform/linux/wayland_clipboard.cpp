/*
 * Puts text and saved contents on the clipboard and primary selections through wlr data control,
 * and copies what other clients hold there. One thread runs the Wayland event loop; save,
 * offer_text and restore hand it protocol work through _call and wait for it. The bytes of a copy
 * are read on the caller's thread, those of each request written on a short-lived one. A paste
 * calls save, offer_text, wait_until_fetched and restore in that order: offer_text resets the
 * counters that on_send raises and wait_until_fetched watches.
 */
#include "platform/linux/wayland_clipboard.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/named_thread.h"

#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace tessivo::platform::wayland {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long a call waits for the clipboard thread.
constexpr auto CALL_TIMEOUT = 5s;
// How long serving one request may take when the reader stops reading.
constexpr auto SEND_TIMEOUT = 5s;

const char* const TEXT_TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

Clipboard* self(void* data) {
    return static_cast<Clipboard*>(data);
}

void offer_type(void* data, zwlr_data_control_offer_v1* offer, const char* type) {
    self(data)->on_offer_type(offer, type);
}
const zwlr_data_control_offer_v1_listener OFFER_LISTENER = {offer_type};

void device_data_offer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    self(data)->on_data_offer(offer);
}
void device_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    self(data)->on_selection(Selection::clipboard, offer);
}
void device_finished(void* data, zwlr_data_control_device_v1*) {
    self(data)->on_finished();
}
void device_primary_selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
    self(data)->on_selection(Selection::primary, offer);
}
const zwlr_data_control_device_v1_listener DEVICE_LISTENER = {device_data_offer, device_selection, device_finished,
                                                              device_primary_selection};

void source_send(void* data, zwlr_data_control_source_v1* source, const char* type, int fd) {
    self(data)->on_send(source, type, fd);
}
void source_cancelled(void* data, zwlr_data_control_source_v1* source) {
    self(data)->on_cancelled(source);
}
const zwlr_data_control_source_v1_listener SOURCE_LISTENER = {source_send, source_cancelled};

// Writes all of `bytes` to the pipe `fd` and closes it; gives up when the
// reader takes nothing for SEND_TIMEOUT or has gone. Runs on a thread of its
// own with SIGPIPE blocked, so a reader that left costs only that request.
bool write_all(int fd, const std::string& bytes) {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t done = 0;
    bool ok = true;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // The limit starts anew each time the pipe is full, so a slow reader that keeps taking
            // bytes is served to the end, while 5 s without room ends the write.
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, int(std::chrono::milliseconds(SEND_TIMEOUT).count())) > 0)
                continue;
        }
        ok = false;
        break;
    }
    close(fd);
    return ok;
}

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.platform");
}

} // namespace

Clipboard::Clipboard() {
    if (!_connection.data_control_manager())
        throw Error("the Wayland compositor offers no clipboard control (wlr data control)");
    // Primary selection requests exist from version 2 of the protocol; sending one to an older
    // object would be a protocol error, which ends the connection.
    _has_primary = _connection.data_control_version() >= 2;
    _device = zwlr_data_control_manager_v1_get_data_device(_connection.data_control_manager(), _connection.seat());
    zwlr_data_control_device_v1_add_listener(_device, &DEVICE_LISTENER, this);
    // The first selection events come with the device.
    _connection.roundtrip();
    // Started last: until here the constructor's roundtrip dispatches the events, and from now on
    // the offers and sources belong to the thread.
    _thread = named_thread("wl-clipboard", [this] { _run(); });
}

Clipboard::~Clipboard() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    // The thread sleeps in poll() without a timeout, so the flag alone would go unseen. Only after
    // the join may the maps and protocol objects be touched from here.
    _wake.wake();
    if (_thread.joinable())
        _thread.join();
    for (auto& [source, offered] : _sources)
        zwlr_data_control_source_v1_destroy(source);
    for (auto& [offer, types] : _offers)
        zwlr_data_control_offer_v1_destroy(offer);
    if (_device)
        zwlr_data_control_device_v1_destroy(_device);
}

Clipboard& Clipboard::shared() {
    static std::mutex mutex;
    static Clipboard* instance = nullptr;
    std::lock_guard lock(mutex);
    if (!instance)
        instance = new Clipboard(); // kept for the process's life, so what it serves stays pasteable
    return *instance;
}

void Clipboard::_run() {
    wl_display* display = _connection.display();
    while (true) {
        // prepare_read fails while events are still queued, so those are dispatched first. Once it
        // succeeds, exactly one read_events or cancel_read must follow, which the two branches
        // below provide.
        while (wl_display_prepare_read(display) != 0)
            wl_display_dispatch_pending(display);
        wl_display_flush(display);
        pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {_wake.read_fd(), POLLIN, 0}};
        int ready = poll(fds, 2, -1);
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) {
            if (wl_display_read_events(display) < 0) {
                log()->warn("The clipboard lost its connection to the Wayland compositor");
                std::lock_guard lock(_mutex);
                _finished = true;
            }
        } else {
            wl_display_cancel_read(display);
        }
        wl_display_dispatch_pending(display);
        // Drained before the tasks are taken: a task queued after that leaves its byte in the pipe
        // and the next poll() returns at once. Draining afterwards could swallow the byte and
        // leave the task waiting.
        _wake.drain();
        if (!run_waiting_tasks(_mutex, _stopping, _tasks))
            return;
        wl_display_flush(display);
        if (_finished && wl_display_get_error(display) != 0) {
            // Nothing more can be served; answer the calls that still come.
            std::unique_lock lock(_mutex);
            while (!_stopping) {
                for (auto& task : _tasks)
                    task();
                _tasks.clear();
                // Waiting releases the mutex so that the destructor can set _stopping; it does not
                // signal this condition, hence the steps of 100 ms.
                _fetch_changed.wait_for(lock, 100ms);
            }
            return;
        }
    }
}

// Queues the task, waits up to CALL_TIMEOUT for it and rethrows its exception on the caller's
// thread. It must not be called from a task or a listener, which would wait for the very thread
// that has to answer.
void Clipboard::_call(std::function<void()> task) {
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::exception_ptr error;
    };
    // Shared with the queued task, so this mutex and condition still exist when the task finishes
    // after its caller gave up.
    auto done = std::make_shared<Done>();
    {
        std::lock_guard lock(_mutex);
        if (_finished)
            throw Error("the clipboard lost its connection to the Wayland compositor");
        _tasks.push_back([task = std::move(task), done] {
            std::exception_ptr error;
            try {
                task();
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(done->mutex);
            done->error = error;
            done->done = true;
            done->changed.notify_all();
        });
    }
    _wake.wake();
    std::unique_lock lock(done->mutex);
    if (!done->changed.wait_for(lock, CALL_TIMEOUT, [&] { return done->done; }))
        throw Error("the clipboard thread did not answer");
    if (done->error)
        std::rethrow_exception(done->error);
}

// An offer is announced before its types and before the selection event that names it, so it
// starts with an empty list for on_offer_type to fill.
void Clipboard::on_data_offer(zwlr_data_control_offer_v1* offer) {
    _offers[offer] = {};
    zwlr_data_control_offer_v1_add_listener(offer, &OFFER_LISTENER, this);
}

void Clipboard::on_offer_type(zwlr_data_control_offer_v1* offer, const char* type) {
    auto it = _offers.find(offer);
    if (it != _offers.end() && it->second.size() < 256)
        it->second.push_back(type);
}

// A null offer means the selection is now empty. The replaced offer must leave _offers as well as
// being destroyed, or the destructor would destroy it a second time.
void Clipboard::on_selection(Selection selection, zwlr_data_control_offer_v1* offer) {
    auto& current = _current[int(selection)];
    if (current && current != offer) {
        _offers.erase(current);
        zwlr_data_control_offer_v1_destroy(current);
    }
    current = offer;
}

void Clipboard::on_finished() {
    std::lock_guard lock(_mutex);
    _finished = true;
}

// Takes over fd: a request for an unknown source or type closes it at once, so the reader meets
// end of file instead of waiting; otherwise write_all closes it.
void Clipboard::on_send(zwlr_data_control_source_v1* source, const char* type, int fd) {
    auto it = _sources.find(source);
    // Shares ownership of the whole list of forms while pointing at one entry, so the bytes
    // outlive a source cancelled during the write.
    std::shared_ptr<const std::string> bytes;
    if (it != _sources.end()) {
        for (const auto& [form, data] : *it->second.forms)
            if (form == type)
                bytes = std::shared_ptr<const std::string>(it->second.forms, &data);
    }
    if (!bytes) {
        close(fd);
        return;
    }
    const bool counts = it->second.counts_fetches;
    std::uint64_t text = 0;
    if (counts) {
        std::lock_guard lock(_mutex);
        ++_fetches;
        ++_writing;
        _last_request = Clock::now();
        text = _texts_offered;
    }
    // A slow reader must not hold up the other requests. A write that outlasts
    // its text's wait leaves the counts of the next text alone. The thread
    // outlives no clipboard: only the never-destroyed shared() one is used.
    start_named_thread("wl-clip-send", [this, fd, bytes, counts, text] {
        write_all(fd, *bytes);
        if (counts) {
            std::lock_guard lock(_mutex);
            if (text == _texts_offered) {
                --_writing;
                _last_request = Clock::now();
                _fetch_changed.notify_all();
            }
        }
    });
}

// The source no longer holds its selection. Clearing _text_source is how restore() learns that the
// pasted text was replaced; after a restore the pointer is null or differs, so the late event for
// the old source changes nothing there.
void Clipboard::on_cancelled(zwlr_data_control_source_v1* source) {
    _sources.erase(source);
    for (auto& text : _text_source)
        if (text == source)
            text = nullptr;
    zwlr_data_control_source_v1_destroy(source);
}

zwlr_data_control_source_v1* Clipboard::_offer(Selection selection, std::shared_ptr<const Forms> forms,
                                               bool counts_fetches) {
    auto* source = zwlr_data_control_manager_v1_create_data_source(_connection.data_control_manager());
    zwlr_data_control_source_v1_add_listener(source, &SOURCE_LISTENER, this);
    // All types must be announced before the source is set as a selection; the protocol allows
    // none afterwards.
    for (const auto& [type, bytes] : *forms)
        zwlr_data_control_source_v1_offer(source, type.c_str());
    _sources[source] = {std::move(forms), counts_fetches};
    _set(selection, source);
    return source;
}

void Clipboard::_set(Selection selection, zwlr_data_control_source_v1* source) {
    if (selection == Selection::clipboard)
        zwlr_data_control_device_v1_set_selection(_device, source);
    else if (_has_primary)
        zwlr_data_control_device_v1_set_primary_selection(_device, source);
}

// Works in two steps: the clipboard thread requests each type through a pipe of its own, then the
// caller's thread reads the pipes until end of file, a limit or the deadline. Reading here leaves
// the clipboard thread free to answer, even when this program holds the selection itself.
SavedSelection Clipboard::save(Selection selection, const SaveLimits& limits) {
    struct Request {
        std::string type;
        int fd;
    };
    std::vector<Request> requests;
    bool owned = false;
    std::size_t offered = 0;
    _call([&] {
        zwlr_data_control_offer_v1* offer = _current[int(selection)];
        if (!offer)
            return;
        owned = true;
        const auto& types = _offers[offer];
        offered = types.size();
        for (const std::string& type : types) {
            if (requests.size() == limits.max_types)
                break;
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0)
                break;
            zwlr_data_control_offer_v1_receive(offer, type.c_str(), fds[1]);
            // Left open, this end would keep the reader below from ever meeting end of file.
            close(fds[1]); // the request carries its own copy
            requests.push_back({type, fds[0]});
        }
    });
    SavedSelection saved;
    saved.owned = owned;
    // Fewer requests than types means that max_types or a failed pipe cut the list short: 70 types
    // under the default limit of 64 give 64 requests and an incomplete copy.
    saved.complete = requests.size() == offered;
    // Read every type at once: a holder may answer them in any order.
    std::vector<std::string> data(requests.size());
    std::vector<bool> open(requests.size(), true);
    std::size_t total = 0, still_open = requests.size();
    const auto deadline = Clock::now() + limits.timeout;
    while (still_open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        std::vector<pollfd> fds;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (open[i]) {
                fds.push_back({requests[i].fd, POLLIN, 0});
                index.push_back(i);
            }
        if (poll(fds.data(), fds.size(), int(left)) <= 0)
            continue;
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!fds[k].revents)
                continue;
            const std::size_t i = index[k];
            char buffer[65536];
            ssize_t n = read(requests[i].fd, buffer, sizeof buffer);
            // The limit covers all types together, and a read that would pass it drops its whole
            // type. With 67,108,000 of the default 67,108,864 bytes used, a read of 800 still fits
            // and one of 1,000 does not.
            if (n > 0 && total + std::size_t(n) <= limits.max_bytes) {
                data[i].append(buffer, std::size_t(n));
                total += std::size_t(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n != 0) // too large or failed: this type is not kept
                data[i].clear(), saved.complete = false;
            open[i] = false;
            --still_open;
            close(requests[i].fd);
            // Only end of file shows that a type arrived whole, so a form is kept here and nowhere
            // else, even when it is empty.
            if (n == 0)
                saved.forms.push_back({requests[i].type, std::move(data[i])});
        }
    }
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (open[i]) {
            close(requests[i].fd);
            saved.complete = false;
        }
    // In the holder's order.
    Forms ordered;
    for (const Request& r : requests)
        for (auto& form : saved.forms)
            if (form.first == r.type)
                ordered.push_back(std::move(form));
    saved.forms = std::move(ordered);
    return saved;
}

void Clipboard::offer_text(const std::vector<Selection>& selections, const std::string& text) {
    auto forms = std::make_shared<Forms>();
    for (const char* type : TEXT_TYPES)
        forms->push_back({type, text});
    {
        // Reset before the sources exist: done afterwards, it could wipe out a request that came
        // in during the roundtrip.
        std::lock_guard lock(_mutex);
        ++_texts_offered;
        _fetches = 0;
        _writing = 0;
    }
    _call([&] {
        for (Selection selection : selections) {
            if (selection == Selection::primary && !_has_primary)
                continue;
            _text_source[int(selection)] = _offer(selection, forms, true);
        }
        // The compositor has made the offers the selections before the paste.
        _connection.roundtrip();
    });
}

void Clipboard::restore(Selection selection, const SavedSelection& saved) {
    if (selection == Selection::primary && !_has_primary)
        return;
    _call([&] {
        auto*& text = _text_source[int(selection)];
        if (!text)
            return; // another client has taken the selection since: it stays theirs
        // The old source lives on until its cancelled event; a late request for the pasted text is
        // still served but no longer counted.
        auto found = _sources.find(text);
        if (found != _sources.end())
            found->second.counts_fetches = false;
        text = nullptr;
        // The selection is also cleared when it was held but no type could be read, rather than
        // leaving the pasted text in it.
        if (saved.owned && !saved.forms.empty())
            _offer(selection, std::make_shared<const Forms>(saved.forms), false);
        else
            _set(selection, nullptr);
        _connection.roundtrip();
    });
}

bool Clipboard::wait_until_fetched(Clock::time_point deadline, std::chrono::milliseconds quiet) {
    std::unique_lock lock(_mutex);
    while (true) {
        const auto now = Clock::now();
        // Quiet runs from the last request or the end of its write, whichever is later. With 200
        // ms of quiet and a write that ended at 1000 ms, a request at 1100 ms written by 1110 ms
        // moves the return to 1310 ms.
        if (_fetches > 0 && _writing == 0 && now - _last_request >= quiet)
            return true;
        // At the deadline one request is enough, even if its write still runs or the quiet time is
        // not over.
        if (now >= deadline)
            return _fetches > 0;
        auto until = _fetches > 0 && _writing == 0 ? std::min(deadline, _last_request + quiet) : deadline;
        // on_send signals the end of a write but not the arrival of a request, so the state is
        // read again at least every 20 ms.
        _fetch_changed.wait_until(lock, std::min(until, now + 20ms));
    }
}

} // namespace tessivo::platform::wayland
