/*
 * Runs HTTP and HTTPS requests through libcurl, one easy handle per request. Client::send and
 * Client::stream both end in perform, which sets the options, hands libcurl a Transfer and blocks
 * until the transfer is over. Meanwhile the callbacks fill in the head, collect the body or pass
 * it to the sink, and watch for idleness; to stop, they record why in the Transfer and return a
 * value that makes libcurl abort. perform then turns that record into an exception or returns the
 * Response. The helpers around it pick URLs apart and choose proxy exceptions and time limits.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace tessivo::http {

namespace {

using Clock = std::chrono::steady_clock;

// std::tolower is undefined for negative values, which a plain char can hold for bytes above 127,
// hence the casts.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Returns a view into text, so the caller's buffer must outlive it. Line ends are cut only at the
// back, where header lines carry them.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

void global_init() {
    // call_once makes concurrent first requests wait for one initialisation. If it throws, the
    // flag stays unset and the next request tries again.
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpError("could not initialise libcurl");
    });
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// State shared with libcurl's callbacks for one transfer. No exception may
// leave a callback; failures are kept here and rethrown after the transfer.
struct Transfer {
    Response response;
    const ChunkSink* sink = nullptr;
    const HeadersSink* on_headers = nullptr;
    bool head_announced = false;
    bool cancelled = false;
    bool idle_expired = false;
    bool too_large = false;
    std::int64_t max_body = 0;
    std::int64_t body_bytes = 0;
    std::exception_ptr failure;
    std::chrono::milliseconds idle_timeout{0};
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_down = 0;
    curl_off_t last_up = 0;

    // Gives -1 for a length that is missing, negative or not wholly a number: "12abc" converts
    // only two of its five characters and is refused.
    std::int64_t content_length() const {
        auto value = response.header("Content-Length");
        if (!value)
            return -1;
        try {
            size_t used = 0;
            long long n = std::stoll(*value, &used);
            return used == value->size() && n >= 0 ? n : -1;
        } catch (const std::exception&) {
            return -1;
        }
    }

    // Calls on_headers at most once. The first body chunk triggers it when there is a sink, and
    // perform calls it again at the end to cover answers without a body.
    void announce_head() {
        if (head_announced)
            return;
        head_announced = true;
        // stream passes a pointer even to an empty std::function, so both the pointer and the
        // function are tested.
        if (on_headers && *on_headers)
            (*on_headers)(response, content_length());
    }
};

// A status line starts a new header block (an interim 100 response or a
// followed redirect); the last block is the one that counts.
void parse_status_line(std::string_view line, Response& response) {
    response.headers.clear();
    response.reason.clear();
    response.status = 0;
    // For "HTTP/1.1 404 Not Found" rest is "404 Not Found", code is "404" and the reason is "Not
    // Found". "HTTP/2 200" has no second space, so the reason stays empty. A code with a non-digit
    // leaves the status at 0.
    auto space = line.find(' ');
    if (space == std::string_view::npos)
        return;
    std::string_view rest = line.substr(space + 1);
    auto code_end = rest.find(' ');
    std::string_view code = rest.substr(0, code_end);
    long status = 0;
    for (char c : code) {
        if (c < '0' || c > '9')
            return;
        status = status * 10 + (c - '0');
    }
    response.status = status;
    if (code_end != std::string_view::npos)
        response.reason = std::string(trim(rest.substr(code_end + 1)));
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        transfer->last_activity = Clock::now();
        std::string_view line(data, length);
        // A line with neither this prefix nor a colon, such as the blank one that ends the block,
        // is passed over.
        if (line.rfind("HTTP/", 0) == 0) {
            parse_status_line(trim(line), transfer->response);
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                                    std::string(trim(line.substr(colon + 1))));
        }
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
    return length;
}

size_t on_body_chunk(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    try {
        transfer->last_activity = Clock::now();
        if (transfer->sink)
            transfer->announce_head(); // the caller's own checks of the head come first
        const auto expected = transfer->content_length();
        // The announced length stops an oversized answer at its first chunk; the running sum
        // covers answers that give no length. An unknown length of -1 passes the first test
        // because max_body is at least 0.
        if (expected > transfer->max_body ||
            transfer->body_bytes + static_cast<std::int64_t>(length) > transfer->max_body) {
            transfer->too_large = true;
            return 0;
        }
        transfer->body_bytes += static_cast<std::int64_t>(length);
        if (!transfer->sink) {
            // The length was checked against max_body above, so the header cannot make this
            // reserve more than the limit.
            if (transfer->response.body.empty() && expected > 0)
                transfer->response.body.reserve(static_cast<size_t>(expected));
            transfer->response.body.append(data, length);
            return length;
        }
        // The sink ends the transfer by returning false, which perform reports as
        // DownloadCancelled.
        if (!(*transfer->sink)(data, length)) {
            transfer->cancelled = true;
            return 0;
        }
    } catch (...) {
        transfer->failure = std::current_exception();
        return 0;
    }
    return length;
}

// Ends the transfer when neither direction has moved for the idle time-out.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto now = Clock::now();
    // Both counters are running totals, so a change in either means that data moved. The header
    // and body callbacks refresh last_activity too.
    if (down != transfer->last_down || up != transfer->last_up) {
        transfer->last_down = down;
        transfer->last_up = up;
        transfer->last_activity = now;
        return 0;
    }
    if (now - transfer->last_activity > transfer->idle_timeout) {
        // Lets perform tell this abort from other errors; the non-zero return is what makes
        // libcurl stop.
        transfer->idle_expired = true;
        return 1;
    }
    return 0;
}

// curl_easy_setopt is variadic, so T must be exactly the type the option expects, such as long or
// curl_off_t. A plain int could be read with the wrong size, hence 1L and the casts at the calls.
template <typename T> void set_option(CURL* handle, CURLoption option, T value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK)
        throw HttpError("libcurl rejected an option (" + std::to_string(static_cast<int>(option)) + ")");
}

// libcurl takes 0 as "no limit" or "use the default", so the smallest value is 1 ms. The largest
// is 24 hours, 86,400,000 ms, which fits a 32-bit long.
long clamp_ms(std::chrono::milliseconds value) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(value.count(), 1, 24L * 3600 * 1000));
}

bool is_https(std::string_view url) {
    return url.size() >= 8 && iequals(url.substr(0, 8), "https://");
}

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Scheme, host, port and path of a URL: no user name, password, query or
// fragment, which may carry secrets.
std::string describe_url(const std::string& url) {
    std::string_view rest(url);
    std::string out;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        out.append(rest.substr(0, scheme + 3));
        rest.remove_prefix(scheme + 3);
    }
    auto end = rest.find_first_of("?#");
    rest = rest.substr(0, end);
    auto path = rest.find('/');
    std::string_view authority = rest.substr(0, path);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    out.append(authority);
    if (path != std::string_view::npos)
        out.append(rest.substr(path));
    return out;
}

std::mutex& trust_mutex() {
    static std::mutex m;
    return m;
}
// Hold trust_mutex for each access: requests on several threads share this string.
std::string& trusted_file() {
    static std::string file;
    return file;
}

// The hosts reached without a proxy: the user's no_proxy list and this
// machine. libcurl reads the proxy variables (http_proxy, https_proxy,
// HTTPS_PROXY, all_proxy, no_proxy) itself; a request to a server on this
// machine (a local language model, the terminal service) must not travel to
// a proxy with its key and transcript.
std::string hosts_without_proxy() {
    const char* names[] = {"no_proxy", "NO_PROXY"};
    std::string listed;
    // The first non-empty variable wins, lower case before upper case; the two are not merged.
    for (const char* name : names) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            listed = value;
            break;
        }
    }
    // libcurl understands "*" only as the whole list, so it cannot be joined with the hosts below.
    if (trim(listed) == "*")
        return "*";
    std::string hosts = "localhost,127.0.0.1,127.0.0.0/8,::1";
    if (!trim(listed).empty())
        hosts += "," + listed;
    return hosts;
}

Response perform(const Request& request, const ChunkSink* sink, const HeadersSink* on_headers) {
    global_init();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        throw HttpError("could not create an HTTP transfer");
    CURL* handle = easy.get();

    // libcurl gets bare pointers to this object, the request body and the header list, so all
    // three must stay in place until curl_easy_perform returns.
    Transfer transfer;
    transfer.sink = sink;
    transfer.on_headers = on_headers;
    transfer.idle_timeout = request.idle_timeout;
    // A negative limit becomes 0, which refuses a body of even one byte.
    transfer.max_body = std::max<std::int64_t>(request.max_body_bytes, 0);

    char error_text[CURL_ERROR_SIZE] = {0};
    set_option(handle, CURLOPT_ERRORBUFFER, error_text);
    set_option(handle, CURLOPT_URL, request.url.c_str());
    // Without this libcurl may use signals for time-outs, which goes wrong in a program with
    // several threads.
    set_option(handle, CURLOPT_NOSIGNAL, 1L);
    set_option(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    const std::string no_proxy = hosts_without_proxy();
    set_option(handle, CURLOPT_NOPROXY, no_proxy.c_str());
    set_option(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 demands that the certificate matches the host name; the option above checks only
    // who issued it.
    set_option(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string trusted;
    {
        // Copied under the lock, so a change of the shared string cannot disturb this request
        // while it is being set up.
        std::lock_guard lock(trust_mutex());
        trusted = trusted_file();
    }
    if (!trusted.empty())
        set_option(handle, CURLOPT_CAINFO, trusted.c_str());
    set_option(handle, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(request.connect_timeout));
    set_option(handle, CURLOPT_TIMEOUT_MS, clamp_ms(request.total_timeout));
    set_option(handle, CURLOPT_NOPROGRESS, 0L);
    set_option(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set_option(handle, CURLOPT_XFERINFODATA, &transfer);
    set_option(handle, CURLOPT_HEADERFUNCTION, &on_header_line);
    set_option(handle, CURLOPT_HEADERDATA, &transfer);
    set_option(handle, CURLOPT_WRITEFUNCTION, &on_body_chunk);
    set_option(handle, CURLOPT_WRITEDATA, &transfer);
    if (request.follow_redirects) {
        set_option(handle, CURLOPT_FOLLOWLOCATION, 1L);
        set_option(handle, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
        // A request that began on https may not be redirected to plain http, where its headers
        // would travel unencrypted.
        set_option(handle, CURLOPT_REDIR_PROTOCOLS_STR, is_https(request.url) ? "https" : "http,https");
    }

    if (request.method == "GET") {
        set_option(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        set_option(handle, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method != "POST")
            set_option(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // The explicit size lets the body contain zero bytes, which would otherwise end it early.
        // A PUT with a body borrows the POST options and keeps its own verb from CUSTOMREQUEST;
        // without a body only the verb is set.
        if (request.method == "POST" || !request.body.empty()) {
            set_option(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            set_option(handle, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    std::unique_ptr<curl_slist, ListDeleter> header_list;
    auto add_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(header_list.get(), line.c_str());
        if (!grown)
            throw HttpError("out of memory building request headers");
        (void)header_list.release();
        // Appending to a non-empty list returns the same head, so the old pointer is released
        // before this reset; otherwise reset would free the list just grown. If the append fails,
        // header_list still owns the old list and frees it.
        header_list.reset(grown);
    };
    for (const auto& [name, value] : request.headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        std::string line = name;
        line += value.empty() ? ";" : ": ";
        line += value;
        add_header(line);
    }
    // No "Expect: 100-continue" round trip before a request body.
    if (!has_header(request.headers, "Expect"))
        add_header("Expect:");
    // Set once the list is complete, because the first append creates the head that libcurl needs.
    set_option(handle, CURLOPT_HTTPHEADER, header_list.get());

    const CURLcode code = curl_easy_perform(handle);
    // A callback that stops the transfer also makes code an error, so the recorded reasons are
    // tested before code. Otherwise a cancelled download would look like a write error.
    if (transfer.failure)
        std::rethrow_exception(transfer.failure);
    const std::string target = request.method + " " + describe_url(request.url);
    if (transfer.cancelled)
        throw tessivo::DownloadCancelled(target + ": cancelled");
    if (transfer.too_large)
        throw HttpError(target + ": the answer is larger than " + std::to_string(transfer.max_body) + " bytes");
    if (transfer.idle_expired || code != CURLE_OK) {
        curl_off_t connected_after = 0;
        curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME_T, &connected_after);
        const bool never_connected = connected_after == 0;
        if (transfer.idle_expired)
            throw HttpError(target + ": timed out (no data for " + std::to_string(request.idle_timeout.count()) +
                                " ms)",
                            never_connected);
        // error_text is more specific than the general message for the code, but it can be empty.
        std::string detail = error_text[0] ? std::string(trim(error_text)) : curl_easy_strerror(code);
        // A time-out counts as unreachable only if no connection was made, which a connect time of
        // 0 shows. After connecting, the server may already have received the request.
        const bool unreachable = code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY ||
                                 code == CURLE_COULDNT_CONNECT || (code == CURLE_OPERATION_TIMEDOUT && never_connected);
        throw HttpError(target + ": " + detail, unreachable);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // libcurl's own status replaces the parsed one unless it has none to give.
    if (status != 0)
        transfer.response.status = status;
    transfer.announce_head();
    return std::move(transfer.response);
}

} // namespace

// Allows five minutes plus one second for each 64 KiB, at most a day: 100 MiB gives 300 + 1600 =
// 1900 s. A negative size counts as 0, and the cap is applied before the multiplication so that it
// cannot overflow.
std::chrono::milliseconds download_time_limit(std::int64_t bytes) {
    constexpr std::int64_t BYTES_PER_SECOND = 64 << 10;
    const std::int64_t seconds = 300 + std::max<std::int64_t>(bytes, 0) / BYTES_PER_SECOND;
    return std::chrono::milliseconds(std::min<std::int64_t>(seconds, 24 * 3600) * 1000);
}

// When a header is repeated, the first one is returned.
std::optional<std::string> Response::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return std::nullopt;
}

Response Client::send(const Request& request) const {
    return perform(request, nullptr, nullptr);
}

// The body goes to sink piece by piece, so the body of the returned Response stays empty.
Response Client::stream(const Request& request, const ChunkSink& sink, const HeadersSink& on_headers) const {
    return perform(request, &sink, &on_headers);
}

std::string status_text(const Response& response) {
    std::string text = std::to_string(response.status);
    if (!response.reason.empty())
        text += " " + response.reason;
    return text;
}

std::string host_of(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return {};
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    // An IPv6 address contains colons itself, so it must be handled before the cut at ':' below.
    // "[::1]:80" gives "::1", the form is_loopback_host compares with.
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? std::string() : std::string(authority.substr(1, close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

// Decides from the text alone, without a name lookup, so a name that merely resolves to this
// machine gives false.
bool is_loopback_host(std::string_view host) {
    if (iequals(host, "localhost") || host == "::1")
        return true;
    // 127.0.0.0/8, written as four decimal parts.
    if (!host.starts_with("127."))
        return false;
    int parts = 2, digits = 0; // "127" and the part being read
    for (char c : host.substr(4)) {
        if (c == '.') {
            if (digits == 0)
                return false;
            ++parts;
            digits = 0;
        } else if (c >= '0' && c <= '9' && digits < 3) {
            ++digits;
        } else {
            return false;
        }
    }
    return parts == 4 && digits > 0;
}

bool is_plain_http(std::string_view url) {
    return url.size() >= 7 && iequals(url.substr(0, 7), "http://");
}

namespace detail {
void trust_certificates_for_tests(const std::string& pem_file) {
    // Requests that have already made their copy keep the old value; later ones use the new file.
    std::lock_guard lock(trust_mutex());
    trusted_file() = pem_file;
}
} // namespace detail

} // namespace tessivo::http
