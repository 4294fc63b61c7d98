/*
 * Turns exceptions into Sentry events and posts them from a background thread. capture builds and
 * serialises the event on the calling thread, then puts the finished envelope into the queue of a
 * Sender, whose run loop posts one envelope at a time. The Sender is held by shared_ptr from both
 * the client and the thread, and its mutex also guards the client's tags. Destroying the client
 * discards what is still queued, so call flush first when reports must get out.
 */
#include "core/sentry_client.h"

#include "core/diagnostics.h"
#include "core/errors.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/named_thread.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>

namespace tessivo::diagnostics {

namespace {

// Counts waiting envelopes only; the one being posted has already left the queue.
constexpr size_t MAX_QUEUED = 32;
constexpr const char* CLIENT_NAME = "tessivo.sentry";

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.diagnostics");
}

bool is_loopback(const std::string& host) {
    std::string name = host;
    if (!name.empty() && name.front() == '[') {
        // Cuts the port off a bracketed address: "[::1]:9000" becomes "[::1]". Without a closing
        // bracket, npos + 1 wraps to 0 and the name becomes empty, which is not loopback.
        name = name.substr(0, name.find(']') + 1);
    } else if (auto colon = name.rfind(':'); colon != std::string::npos) {
        name = name.substr(0, colon);
    }
    return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

std::string event_id() {
    static std::mutex mutex;
    static std::mt19937_64 rng{std::random_device{}()};
    // Capturing threads share the one generator, and its state must not be advanced by two at
    // once.
    std::lock_guard lock(mutex);
    static const char* hex = "0123456789abcdef";
    std::string id;
    // Two 64-bit numbers of 16 hex digits each give the 32 digits of an id.
    for (int half = 0; half < 2; ++half) {
        std::uint64_t bits = rng();
        for (int i = 0; i < 16; ++i) {
            id += hex[(bits >> (4 * i)) & 15];
        }
    }
    return id;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

} // namespace

Dsn Dsn::parse(const std::string& text) {
    Dsn d;
    auto scheme_end = text.find("://");
    if (scheme_end == std::string::npos) {
        throw Error("the crash-report address is not a URL");
    }
    d.scheme = text.substr(0, scheme_end);
    std::string rest = text.substr(scheme_end + 3);
    auto at = rest.find('@');
    auto first_slash = rest.find('/');
    // An '@' after the first slash is part of the path and does not mark a key.
    if (at == std::string::npos || (first_slash != std::string::npos && first_slash < at)) {
        throw Error("the crash-report address has no public key");
    }
    // The key ends at a colon if there is one, so "key:more@" yields "key".
    d.public_key = rest.substr(0, rest.find_first_of(":@"));
    rest = rest.substr(at + 1);
    auto slash = rest.find('/');
    if (slash == std::string::npos || rest.find_first_of("?#") != std::string::npos) {
        throw Error("the crash-report address has no project id");
    }
    d.host = rest.substr(0, slash);
    std::string path = rest.substr(slash);
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    // `path` begins with a slash, so one is found here. "/pre/42/" has lost its last slash above
    // and splits into "/pre" and "42"; "/42" leaves the path empty.
    auto last = path.rfind('/');
    d.project_id = path.substr(last + 1);
    d.path = path.substr(0, last);
    if (d.public_key.empty() || d.host.empty() || d.project_id.empty() ||
        d.project_id.find_first_not_of("0123456789") != std::string::npos) {
        throw Error("the crash-report address is incomplete");
    }
    // Plain http would send the key and the report readable over the network, so it is limited to
    // this machine.
    if (d.scheme != "https" && !(d.scheme == "http" && is_loopback(d.host))) {
        throw Error("the crash-report address must use https");
    }
    return d;
}

std::string Dsn::envelope_url() const {
    return scheme + "://" + host + path + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header(const std::string& client) const {
    return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=" + client;
}

double parse_sample_rate(const char* text) {
    if (text == nullptr) {
        return 0.0;
    }
    std::string_view s(text);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
        s.remove_prefix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
        s.remove_suffix(1);
    }
    // from_chars accepts neither leading spaces nor a plus sign, so both are removed beforehand.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
    }
    double value = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole text must be used up: " +0.25 " gives 0.25, but "0.5x" gives 0. from_chars also
    // reads "inf" and "nan", which isfinite turns away. The range is not limited, so "7" returns
    // 7.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
        return 0.0;
    }
    return value;
}

// The queue between capturing threads and the one thread that sends. Shared
// with that thread, which may outlive the client.
struct SentryClient::Sender {
    // Guards the queue and the three flags, as well as the client's _tags.
    std::mutex mutex;
    // Serves two kinds of waiters, the sender waiting for work and flush waiting for the end of
    // it. Hence notify_all: notify_one could wake the wrong one.
    std::condition_variable changed;
    std::deque<std::string> queue;
    // True from taking an envelope until its post has ended, so that flush does not take an empty
    // queue for finished work.
    bool sending = false;
    bool started = false;
    bool stopping = false;
    // This and `auth` are written in the client's constructor, before the thread exists, and only
    // read afterwards, so post uses them without the lock.
    std::string url;
    std::string auth;

    void run() {
        http::Client client;
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return stopping || !queue.empty(); });
            // Comes before the queue is looked at, so envelopes still waiting at shutdown are not
            // sent.
            if (stopping) {
                return;
            }
            std::string envelope = std::move(queue.front());
            queue.pop_front();
            sending = true;
            // Posting can take seconds. Holding the lock meanwhile would block capture, set_tag
            // and the client's destructor.
            lock.unlock();
            post(client, envelope);
            lock.lock();
            sending = false;
            changed.notify_all();
        }
    }

    void post(const http::Client& client, const std::string& envelope) {
        http::Request request;
        request.method = "POST";
        request.url = url;
        request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", auth}};
        request.body = envelope;
        request.connect_timeout = std::chrono::seconds(5);
        request.total_timeout = std::chrono::seconds(10);
        // Failures are logged and the envelope is not tried again. Catching here also lets run go
        // on to clear `sending`, which flush waits for.
        try {
            auto response = client.send(request);
            if (response.status < 200 || response.status >= 300) {
                log()->debug("Crash report not accepted: {}", http::status_text(response));
            }
        } catch (const std::exception& e) {
            log()->debug("Failed to send crash report: {}", e.what());
        }
    }
};

SentryClient::SentryClient(SentryOptions options) : _options(std::move(options)), _sender(std::make_shared<Sender>()) {
    _sender->url = _options.dsn.envelope_url();
    _sender->auth = _options.dsn.auth_header(std::string(CLIENT_NAME) + "/" + _options.version);
}

// Does not wait for the thread. A post in progress runs to its end, and the Sender lives until the
// thread lets go of its shared_ptr.
SentryClient::~SentryClient() {
    std::lock_guard lock(_sender->mutex);
    _sender->stopping = true;
    _sender->changed.notify_all();
}

void SentryClient::set_tag(const std::string& key, const std::string& value) {
    std::lock_guard lock(_sender->mutex);
    _tags[key] = value;
}

json SentryClient::build_event(const std::exception& error, const json& context) const {
    json frames = json::array();
    const auto stack = exception_stack(error);
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) { // Sentry lists the outermost call first
        frames.push_back({{"function", *it}});
    }
    json exception = {
        {"type", exception_type_name(error)},
        {"value", error.what()},
        {"mechanism", {{"type", "generic"}, {"handled", true}}},
    };
    // With no recorded frames the key is left out instead of sending an empty list.
    if (!frames.empty()) {
        exception["stacktrace"] = {{"frames", frames}};
    }
    json tags;
    {
        // Held only for the copy. capture locks the same non-recursive mutex after this method
        // returns, so it must not call it with the lock held.
        std::lock_guard lock(_sender->mutex);
        tags = _tags;
    }
    json event = {
        {"event_id", event_id()},
        {"timestamp", now_seconds()},
        {"platform", "native"},
        {"level", "error"},
        {"release", _options.release},
        {"environment", _options.environment},
        {"tags", tags},
        {"sdk", {{"name", CLIENT_NAME}, {"version", _options.version}}},
        {"exception", {{"values", json::array({exception})}}},
    };
    if (context.is_object() && !context.empty()) {
        event["contexts"] = {{"diagnostics", sanitize_for_sentry(context)}};
    }
    return sanitize_for_sentry(event);
}

void SentryClient::capture(const std::exception& error, const json& context) noexcept {
    try {
        const json event = build_event(error, context);
        // Without the replace handler, invalid UTF-8 in a message would make dump throw and lose
        // the report. The indent of -1 keeps the JSON on one line.
        const std::string payload = event.dump(-1, ' ', false, json::error_handler_t::replace);
        const json header = {{"event_id", event["event_id"]}};
        // Counts the bytes of the serialised payload, without the newline added after it, so it
        // can only be set after dump.
        const json item = {{"type", "event"}, {"length", payload.size()}};
        std::string envelope = header.dump() + "\n" + item.dump() + "\n" + payload + "\n";

        std::lock_guard lock(_sender->mutex);
        // With 32 waiting, the new event is dropped and the older ones stay.
        if (_sender->queue.size() >= MAX_QUEUED) {
            log()->debug("Crash report dropped: too many waiting");
            return;
        }
        _sender->queue.push_back(std::move(envelope));
        // The thread starts with the first queued event; a client that captures nothing has none.
        // The lambda's copy of the pointer keeps the Sender alive.
        if (!_sender->started) {
            _sender->started = true;
            start_named_thread("sentry-sender", [sender = _sender] { sender->run(); });
        }
        _sender->changed.notify_all();
    } catch (const std::exception& e) {
        log()->debug("Crash report not sent: {}", e.what());
    } catch (...) {
    }
}

bool SentryClient::flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(_sender->mutex);
    // Returns true at once when nothing was ever captured. Events queued by other threads during
    // the wait count too and can use up the timeout.
    return _sender->changed.wait_for(lock, timeout, [&] { return _sender->queue.empty() && !_sender->sending; });
}

} // namespace tessivo::diagnostics
