#pragma once

#include "core/errors.h"
#include "core/http_client.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// One exchange with a network peer that answers JSON: send the request, take
// only a success status, read a bounded body and parse it no deeper than any
// document of the program's peers goes. Failures name the peer, never quote
// the body (it may hold dictated text) and never a header (it may hold a key).
// Any thread; no state.
namespace tessivo::json_request {

using json = nlohmann::ordered_json;

// How one peer's failures read. The texts are the peer's own, so that its
// log lines and dialogs stay as they are.
struct PeerTexts {
    // Put before the status ("404 Not Found") of an answer outside 2xx. Empty:
    // the peer's host name and " answered ".
    std::string refused;
    // The failure for a body that is not JSON or is nested too deep.
    std::string not_json = "the answer is not JSON";
};

// An answer with a status outside 2xx; the message is `refused` and the
// status. Shown and reported as a plain Error, as such failures always were.
class StatusError : public Error {
public:
    StatusError(const std::string& message, long status, std::string reason)
        : Error(message), _status(status), _reason(std::move(reason)) {}
    long status() const noexcept { return _status; }
    // The reason phrase the peer sent ("Not Found"); may be empty.
    const std::string& reason() const noexcept { return _reason; }

private:
    long _status;
    std::string _reason;
};

// Sends `request` and returns the answer, whose status is 2xx. The body is
// bounded by request.max_body_bytes (http::MAX_ANSWER_BYTES unless the caller
// allows more). Throws http::HttpError (transport, time-out, too large a body)
// or StatusError.
http::Response send(const http::Request& request, const PeerTexts& texts = {});

// `body` parsed, at most json_file::MAX_DEPTH levels deep. Throws
// tessivo::Error with texts.not_json.
json parse(std::string_view body, const PeerTexts& texts = {});

// Both: the answer's JSON document.
json fetch(const http::Request& request, const PeerTexts& texts = {});

} // namespace tessivo::json_request
