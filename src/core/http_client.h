#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo::http {

// The body limit of an answer read whole: far more than any JSON answer of
// the program's peers holds.
inline constexpr std::int64_t MAX_ANSWER_BYTES = std::int64_t{512} << 10;
// The whole-transfer limit of a request that sets none.
inline constexpr std::chrono::milliseconds DEFAULT_TOTAL_TIMEOUT{120000};

// A whole-transfer limit for a download of `bytes`: generous (a few minutes
// plus an average of 64 KiB/s), but a peer that trickles cannot hold the
// transfer open for ever.
std::chrono::milliseconds download_time_limit(std::int64_t bytes);

// One header; names compare case-insensitively when looked up.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::string body;
    // Bounds connecting, and each wait for more data (not the whole transfer).
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds idle_timeout{30000};
    // The whole-transfer limit; every request has one.
    std::chrono::milliseconds total_timeout = DEFAULT_TOTAL_TIMEOUT;
    // The largest body accepted. A peer that announces more, or sends more,
    // ends the transfer with HttpError the moment it does; a download sets
    // the size it expects.
    std::int64_t max_body_bytes = MAX_ANSWER_BYTES;
    // Redirects are followed from http to http or https, and from https to
    // https only: an encrypted request is never continued in plain text.
    bool follow_redirects = false;
    int max_redirects = 5;
};

struct Response {
    long status = 0;
    std::string reason; // reason phrase of the status line ("Not Found")
    Headers headers;
    std::string body; // empty when streamed to a sink
    std::optional<std::string> header(const std::string& name) const;
};

// Transport failures (no connection, time-out, TLS) and cancelled transfers.
// The message names the host and what went wrong; never a header value or body.
class HttpError;

// Receives each chunk of a streamed body. Return false to cancel the transfer.
using ChunkSink = std::function<bool(const char* data, size_t size)>;
// Called once the status line and headers are known, before the first chunk
// (content length is -1 when the peer did not announce it).
using HeadersSink = std::function<void(const Response& head, std::int64_t content_length)>;

// A small blocking HTTP client over libcurl. TLS certificates are always
// verified. Any thread; each call is independent.
class Client {
public:
    // Sends the request and returns the whole response (any status code).
    // Throws HttpError on transport failure.
    Response send(const Request& request) const;

    // The same, streaming the body into `sink` (the returned body stays empty).
    // Throws HttpError on transport failure; tessivo::DownloadCancelled when the
    // sink returned false. A failure thrown by `sink` or `on_headers` ends the
    // transfer and reaches the caller unchanged (so `on_headers` may reject a
    // status before any of the body is received).
    Response stream(const Request& request, const ChunkSink& sink, const HeadersSink& on_headers = {}) const;
};

// "404 Not Found" style text for error messages.
std::string status_text(const Response& response);

// The host of an address ("https://user@[::1]:8080/v1" gives "::1"), without
// user, port or brackets; empty when the address has none.
std::string host_of(std::string_view url);
// True for this machine's own names: "localhost", 127.x.x.x and ::1.
bool is_loopback_host(std::string_view host);
// True for an address that starts with "http://" (any letter case).
bool is_plain_http(std::string_view url);

namespace detail {
// Test seam: verify TLS peers against the certificates in `pem_file` instead
// of the system's authorities (an empty path restores those). Any thread.
void trust_certificates_for_tests(const std::string& pem_file);
} // namespace detail

} // namespace tessivo::http

#include "core/errors.h"

namespace tessivo::http {
class HttpError : public tessivo::Error {
public:
    using Error::Error;
    HttpError(const std::string& message, bool unreachable) : Error(message), _unreachable(unreachable) {}
    const char* type_name() const noexcept override { return "HttpError"; }
    // True when no connection to the peer was made: the name did not resolve,
    // the connection was refused, or connecting timed out.
    bool unreachable() const noexcept { return _unreachable; }

private:
    bool _unreachable = false;
};
} // namespace tessivo::http
