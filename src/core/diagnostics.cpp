/*
 * Redacts text and JSON meant for error reports, and holds the process's single reporting client.
 * The redaction functions share one set of compiled patterns and work whether or not reporting is
 * on. Initialisation publishes the client through an atomic pointer as its last step; until then,
 * capturing and flushing do nothing.
 */
#include "core/diagnostics.h"

#include "core/logging.h"
#include "core/regex.h"
#include "core/sentry_client.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace tessivo::diagnostics {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.diagnostics");
}

// Whitespace also covers the information separators U+001C..U+001F and NEL.
#define TESSIVO_SPACE "\\s\\x{1c}-\\x{1f}\\x{85}"

struct Rules {
    // Unanchored, so a match anywhere in the key is enough: "groq_api_key", "API-Key" and
    // "max_tokens" all count as sensitive.
    Regex sensitive_key{"authorization|cookie|token|password|secret|api[_-]?key|dsn|prompt|transcript|memory|content|"
                        "replacement|model[_-]?(request|response|payload)|body|reply",
                        Regex::caseless};
    Regex bearer{"bearer[" TESSIVO_SPACE "]+[A-Za-z0-9._~+/=-]+", Regex::caseless | Regex::ucp};
    Regex drive_path{"[A-Za-z]:[\\\\/][^" TESSIVO_SPACE "\"'<>]+", Regex::ucp};
    // Stops at whitespace, quotes and angle brackets, so the quotes around "/home/u/a.txt" survive
    // and only the path between them is replaced.
    Regex home_path{"/(?:home|Users|mnt|tmp|var|app)/[^" TESSIVO_SPACE "\"'<>]+", Regex::ucp};
    Regex token{"(?:sk-|ghp_|xox[baprs]-)[A-Za-z0-9_-]+"};
};

#undef TESSIVO_SPACE

const Rules& rules() {
    static const Rules* r = new Rules(); // never destroyed: reports may be built during exit
    return *r;
}

// The process-wide reporting client, created once by init_sentry_if_enabled.
std::mutex init_mutex;
// Goes from null to a client at most once and is not reset, so readers can use the pointer without
// init_mutex.
std::atomic<SentryClient*> client{nullptr};

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

} // namespace

bool is_sensitive_key(const std::string& key) {
    return rules().sensitive_key.search(key);
}

// Each rule works on the output of the one before. The bearer rule writes its scheme word back, so
// "bearer abc" becomes "Bearer " followed by REDACTED.
std::string sanitize_string(const std::string& value) {
    const Rules& r = rules();
    std::string out = r.bearer.replace_all(value, std::string("Bearer ") + REDACTED);
    out = r.drive_path.replace_all(out, REDACTED);
    out = r.home_path.replace_all(out, REDACTED);
    return r.token.replace_all(out, REDACTED);
}

// Returns a redacted copy, walking arrays and objects recursively. Numbers, booleans and null come
// back unchanged, as do the key names.
json sanitize_for_sentry(const json& value) {
    if (value.is_string()) {
        return sanitize_string(value.get<std::string>());
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& item : value) {
            out.push_back(sanitize_for_sentry(item));
        }
        return out;
    }
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items()) {
            // A sensitive key hides its whole value whatever the type, without descending:
            // {"token": {"a": 1}} becomes {"token": REDACTED}.
            out[key] = is_sensitive_key(key) ? json(REDACTED) : sanitize_for_sentry(item);
        }
        return out;
    }
    return value;
}

// Once a client exists, further calls change nothing, even with `enabled` false. A call that
// returns early leaves the pointer null, so a later one can still succeed.
void init_sentry_if_enabled(bool enabled, const std::string& version) {
    std::lock_guard lock(init_mutex);
    if (client.load() != nullptr || !enabled) {
        return;
    }
    const char* env_dsn = std::getenv("SENTRY_DSN");
    // Unlike env_or, a SENTRY_DSN that is set but empty does not fall back to the built-in
    // address; it leaves reporting off.
    const std::string address = env_dsn != nullptr ? std::string(env_dsn) : std::string(TESSIVO_SENTRY_DSN);
    if (address.empty()) {
        return;
    }
    SentryOptions options;
    try {
        options.dsn = Dsn::parse(address);
    } catch (const std::exception& e) {
        // A malformed address costs only the reporting; the exception does not reach the caller.
        log()->debug("Crash reporting off: {}", e.what());
        return;
    }
    options.environment = env_or("SENTRY_ENVIRONMENT", "development");
    options.release = env_or("SENTRY_RELEASE", "tessivo@" + version);
    options.traces_sample_rate = parse_sample_rate(std::getenv("SENTRY_TRACES_SAMPLE_RATE"));
    options.version = version;
    auto* c = new SentryClient(std::move(options)); // lives until the process ends
    c->set_tag("app", "tessivo");
    // Stored last, so another thread sees either null or a client that already has its options and
    // tag.
    client.store(c);
}

void capture_exception(const std::exception& error, const json& context) {
    if (auto* c = client.load()) {
        c->capture(error, context);
    }
}

void flush(int timeout_ms) {
    if (auto* c = client.load()) {
        c->flush(std::chrono::milliseconds(timeout_ms));
    }
}

} // namespace tessivo::diagnostics
