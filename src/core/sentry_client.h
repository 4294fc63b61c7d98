#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace tessivo::diagnostics {

using json = nlohmann::ordered_json;

// A Sentry address: <scheme>://<public key>@<host>[:port]/[<path>/]<project id>.
struct Dsn {
    std::string scheme; // "https" ("http" only for a loopback host)
    std::string public_key;
    std::string host; // with the port, when given
    std::string path; // "" or "/prefix"
    std::string project_id;

    // Throws tessivo::Error (without the key) when `text` is not a usable DSN.
    static Dsn parse(const std::string& text);
    // <scheme>://<host><path>/api/<project id>/envelope/
    std::string envelope_url() const;
    // The X-Sentry-Auth header value.
    std::string auth_header(const std::string& client) const;
};

struct SentryOptions {
    Dsn dsn;
    std::string environment = "development";
    std::string release;
    std::string version = "unknown"; // the program's version, also named as the client's
    double traces_sample_rate = 0.0; // no performance traces are sent by this client
};

// A small client of Sentry's envelope protocol. capture() builds the event
// on the calling thread and hands it to one background sender thread; it
// never blocks and never throws. Any thread. Every event is passed through
// sanitize_for_sentry as a whole before it is serialised.
class SentryClient {
public:
    explicit SentryClient(SentryOptions options);
    ~SentryClient();
    SentryClient(const SentryClient&) = delete;
    SentryClient& operator=(const SentryClient&) = delete;

    void set_tag(const std::string& key, const std::string& value);

    // Queues one event for `error` with `context` (when not empty) as the
    // "diagnostics" context. Drops the event when too many are waiting.
    void capture(const std::exception& error, const json& context) noexcept;

    // The sanitised event capture() would send.
    json build_event(const std::exception& error, const json& context) const;

    // Waits until every queued event was sent (or failed), at most `timeout`.
    // True when nothing is left.
    bool flush(std::chrono::milliseconds timeout);

    const SentryOptions& options() const { return _options; }

private:
    struct Sender;
    SentryOptions _options;
    json _tags = json::object();
    std::shared_ptr<Sender> _sender;
};

// Reads SENTRY_TRACES_SAMPLE_RATE's text as a number; anything else is 0.
double parse_sample_rate(const char* text);

} // namespace tessivo::diagnostics
