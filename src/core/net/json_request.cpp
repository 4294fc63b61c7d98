/*
 * Sends one HTTP request, turns an answer outside 2xx into an error and parses the body as JSON.
 */
#include "core/net/json_request.h"

#include "core/json_file.h"

namespace tessivo::json_request {

http::Response send(const http::Request& request, const PeerTexts& texts) {
    http::Response response = http::Client().send(request);
    if (response.status < 200 || response.status > 299) {
        // The default ends in a space because the status text is appended directly.
        const std::string refused = texts.refused.empty() ? http::host_of(request.url) + " answered " : texts.refused;
        throw StatusError(refused + http::status_text(response), response.status, response.reason);
    }
    return response;
}

json parse(std::string_view body, const PeerTexts& texts) {
    // The parser's own messages would quote the body.
    auto parsed = json_file::try_parse(body);
    if (!parsed)
        throw Error(texts.not_json);
    return std::move(*parsed);
}

json fetch(const http::Request& request, const PeerTexts& texts) {
    // send throws before parse runs, so an error page is reported by its status.
    return parse(send(request, texts).body, texts);
}

} // namespace tessivo::json_request
