/*
 * Fetches a version manifest and returns an offer only when its version is newer than the running
 * one and its download address is well formed. check_for_update makes the request and hands the
 * JSON to detail::read_manifest, which relies on parse_version and is_valid_download_url for the
 * decision. Versions are compared as lists of up to three integers, and text that does not parse
 * counts as {0}. Exceptions from the request or the manifest end in check_for_update, which turns
 * them into "no offer".
 */
#include "core/net/updater.h"

#include "core/errors.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/net/json_request.h"
#include "core/net/json_text.h"
#include "core/net/peers.h"

#include <cctype>
#include <limits>
#include <string_view>

namespace tessivo::updater {

using json = nlohmann::ordered_json;

namespace {

auto logger() {
    return logging::get("tessivo.updater");
}

// A fixed ASCII set, so the result does not depend on the C locale as std::isspace does.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A decimal integer with optional sign and surrounding white space; single
// underscores may group the digits ("1_000").
std::optional<long long> parse_int(std::string_view text) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Requiring a digit at both ends rejects empty text, a lone sign, a second sign, "_1" and
    // "1_". The loop then only has to refuse doubled underscores and foreign characters.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front())) ||
        !std::isdigit(static_cast<unsigned char>(text.back())))
        return std::nullopt;
    long long value = 0;
    char previous = '0';
    for (char c : text) {
        if (c == '_') {
            if (previous == '_')
                return std::nullopt;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // Tested before multiplying, because signed overflow is undefined. After
            // 922337203685477580 a further 7 is accepted and an 8 is refused. The magnitude is
            // built as a positive number, so the final negation cannot overflow.
            if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10)
                return std::nullopt;
            value = value * 10 + (c - '0');
        } else {
            return std::nullopt;
        }
        previous = c;
    }
    return negative ? -value : value;
}

} // namespace

std::string version_url() {
    return peers::update_base_url() + VERSION_PATH;
}

// One bad part discards the whole version: "1.2b" gives {0}, and so does "1." because the part
// after the dot is empty. Text after the third part is never looked at, so "1.2.3.rc1" gives {1,
// 2, 3}. Missing parts are not padded: "1.2" stays {1, 2}.
std::vector<long long> parse_version(const std::string& value) {
    std::string_view rest = trim(value);
    std::vector<long long> parts;
    while (parts.size() < 3) {
        const auto dot = rest.find('.');
        auto number = parse_int(rest.substr(0, dot));
        if (!number)
            return {0};
        parts.push_back(*number);
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    return parts;
}

std::vector<long long> parse_version(const json& value) {
    if (!value.is_string())
        return {0};
    return parse_version(value.get<std::string>());
}

// Checks syntax only and contacts nothing.
bool is_valid_download_url(const json& value) {
    if (!value.is_string())
        return false;
    const std::string_view url = value.get_ref<const std::string&>();
    const auto colon = url.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::string scheme;
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (char c : url.substr(0, colon))
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https")
        return false;
    std::string_view rest = url.substr(colon + 1);
    // substr shortens itself when fewer than two characters remain, so an address ending at the
    // colon is refused here without a range error.
    if (rest.substr(0, 2) != "//")
        return false;
    rest.remove_prefix(2);
    // The location runs to the first '/', '?' or '#', or to the end when there is none. With
    // "///x" after the colon it is empty, and the address is refused.
    const std::string_view netloc = rest.substr(0, rest.find_first_of("/?#"));
    if (netloc.empty())
        return false;
    // An unbalanced IPv6 bracket does not parse as an address.
    const bool open = netloc.find('[') != std::string_view::npos;
    const bool close = netloc.find(']') != std::string_view::npos;
    return open == close;
}

namespace detail {

std::optional<UpdateInfo> read_manifest(const json& document, const std::string& current_version) {
    if (!document.is_object())
        throw Error("the answer is not a JSON object");
    const auto member = [&](const char* key) { return document.contains(key) ? document[key] : json(); };

    // "latest" takes precedence; "version" is consulted only when as_flag turns "latest" down. If
    // both are turned down there is no offer.
    json latest = member("latest");
    if (!json_text::as_flag(latest))
        latest = member("version");
    if (!json_text::as_flag(latest))
        return std::nullopt;
    // Vectors compare element by element, so {1, 10} is newer than {1, 9}, which a text comparison
    // would reverse. A longer list with an equal start is also newer: "1.2.0" is offered to "1.2".
    if (parse_version(latest) <= parse_version(current_version))
        return std::nullopt;
    // Protects the get<std::string> below. A version that is not a string counted as {0} above, so
    // this point is reached only when the current version sorts below {0}, as "-1" does.
    if (!latest.is_string())
        throw Error("the version is not a string");

    const json download_url = document.contains("download_url") ? document["download_url"] : json("");
    // An unusable address drops the whole offer. Returning instead of throwing keeps this a
    // warning; a thrown error would be logged only at debug level by check_for_update.
    if (!is_valid_download_url(download_url)) {
        logger()->warn("Update manifest ignored due to invalid download_url: {}", json_text::quote(download_url));
        return std::nullopt;
    }
    UpdateInfo info;
    info.latest_version = latest.get<std::string>();
    info.release_notes = json_text::as_text(member("release_notes"));
    info.download_url = download_url.get<std::string>();
    info.is_critical = json_text::as_flag(member("is_critical"));
    return info;
}

} // namespace detail

std::optional<UpdateInfo> check_for_update(const std::string& current_version, std::chrono::milliseconds timeout,
                                           const std::string& url) {
    try {
        http::Request request;
        request.url = url;
        request.follow_redirects = true;
        request.connect_timeout = timeout;
        request.idle_timeout = timeout;
        request.total_timeout = timeout;
        return detail::read_manifest(json_request::fetch(request, {.refused = "the server answered "}),
                                     current_version);
    } catch (const std::exception& e) {
        // The caller gets the same empty result as when it is up to date; only this log line tells
        // the two apart.
        logger()->debug("Update check failed (non-fatal): {}", e.what());
        return std::nullopt;
    }
}

} // namespace tessivo::updater
