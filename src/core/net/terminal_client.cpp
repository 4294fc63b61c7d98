/*
 * Posts a transcript as JSON to the ingest or the delegate address and keeps the outcome in one
 * process-wide slot guarded by a mutex. send_transcript_async starts a thread that runs send,
 * which builds the body, makes the request, turns the answer into a result and stores it. Failures
 * are sorted by exception type into a debug or a warning log line. The slot is written only when
 * an exchange succeeds, so a failed one leaves the earlier result readable.
 */
#include "core/net/terminal_client.h"

#include "core/errors.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/net/json_request.h"
#include "core/net/json_text.h"
#include "core/net/peers.h"
#include "core/timestamp.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace tessivo::terminal_client {

using json = nlohmann::ordered_json;

namespace {

auto logger() {
    return logging::get("tessivo.terminal_client");
}

// The latest-result slot. Never destroyed, so threads still running at exit
// cannot touch a dead object.
struct Slot {
    std::mutex mutex;
    std::optional<TerminalLaunchResult> result;
};

Slot& slot() {
    static Slot& instance = *new Slot;
    return instance;
}

// The last writer wins: when two threads overlap, the slot holds the answer that finished last,
// whichever was sent first.
void store(TerminalLaunchResult result) {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    s.result = std::move(result);
}

// A failure that counts as "the service is not there" (logged at DEBUG).
class NotRunning : public Error {
public:
    using Error::Error;
};

// Takes a result in which send has already set mode, project and profile, and fills the rest from
// the answer. When it throws, send stores nothing.
TerminalLaunchResult result_from_answer(const json& answer, TerminalLaunchResult result) {
    if (!answer.is_object())
        throw Error("the answer is not a JSON object");
    // Indexing a const JSON object with an absent key is undefined, so presence is checked first
    // and an absent member is read as null.
    const auto member = [&](const char* key) { return answer.contains(key) ? answer[key] : json(); };
    result.accepted = json_text::as_flag(member("accepted"));
    result.status = json_text::as_text(member("status"));
    result.run_id = json_text::as_text(member("runId"));
    result.summary_message = json_text::as_text(member("summaryMessage"));
    result.brain_context_used = json_text::as_flag(member("brainContextUsed"));
    // An absent member leaves brain_hints unset, while an explicit null is present but not a list
    // and so throws.
    if (answer.contains("brainHints")) {
        const json& hints = answer["brainHints"];
        if (!hints.is_array())
            throw Error("\"brainHints\" is not a list");
        std::vector<std::string> kept;
        for (const auto& hint : hints) {
            if (hint.is_string())
                kept.push_back(hint.get<std::string>());
        }
        // Entries that are not strings are skipped: ["a", 3] gives one hint, while [] and [3]
        // leave the optional unset.
        if (!kept.empty())
            result.brain_hints = std::move(kept);
    }
    return result;
}

} // namespace

std::string TerminalOptions::default_terminal_url() {
    return peers::terminal_url();
}

// Replaces the first occurrence only and keeps what surrounds it: "/api/tessivo/ingest?x=1"
// becomes "/api/transcripts/delegate?x=1". An address without INGEST_PATH comes back unchanged, so
// delegate requests then go to that same address.
std::string delegate_url(const std::string& ingest_url) {
    std::string url = ingest_url;
    if (auto at = url.find(INGEST_PATH); at != std::string::npos)
        url.replace(at, std::char_traits<char>::length(INGEST_PATH), DELEGATE_PATH);
    return url;
}

std::string created_at_now() {
    return format_utc_timestamp(std::chrono::system_clock::now());
}

std::string request_body(const std::string& text, const std::string& project_id, TerminalMode mode,
                         const std::string& requested_profile, const std::string& created_at) {
    json event;
    event["rawTranscript"] = text;
    event["sourceApp"] = "tessivo";
    event["createdAt"] = created_at;
    // The body carries either this hint inside the event or a top-level projectId, never both.
    if (project_id.empty())
        event["projectHint"] = "tessivo";
    json document;
    document["event"] = std::move(event);
    document["hostKind"] = "windows";
    if (!project_id.empty())
        document["projectId"] = project_id;
    // An ingest request leaves the profile out, although send still records it in the stored
    // result.
    if (mode == TerminalMode::delegate_task)
        document["requestedProfile"] = requested_profile.empty() ? "default" : requested_profile;
    return json_text::dump_ascii(document);
}

void send(const std::string& text, const std::string& project_id, TerminalMode mode,
          const std::string& requested_profile, const TerminalOptions& options) {
    const bool delegate = mode == TerminalMode::delegate_task;
    try {
        http::Request request;
        request.method = "POST";
        request.url = delegate ? delegate_url(options.url) : options.url;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = request_body(text, project_id, mode, requested_profile, created_at_now());
        request.connect_timeout = options.timeout;
        request.idle_timeout = options.timeout;
        request.total_timeout = options.timeout;

        http::Response response;
        try {
            response = json_request::send(request);
        } catch (const http::HttpError& e) {
            // An unreachable service becomes NotRunning and is logged quietly; other HTTP errors
            // pass on unchanged to the outer handlers.
            if (e.unreachable())
                throw NotRunning(e.what());
            throw;
        } catch (const json_request::StatusError& e) {
            // A status error is treated like an absent service too; the number stands in when
            // there is no reason text.
            throw NotRunning(e.reason().empty() ? std::to_string(e.status()) : e.reason());
        }

        TerminalLaunchResult result;
        result.mode = mode;
        result.project_id = project_id.empty() ? "tessivo" : project_id;
        result.requested_profile = requested_profile.empty() ? "default" : requested_profile;
        if (delegate) {
            // An empty body is read as an empty object, so a bare success still produces a stored
            // result instead of a parse error.
            json answer = json::object();
            if (!response.body.empty()) {
                answer = json_request::parse(response.body);
            }
            result = result_from_answer(answer, std::move(result));
            // Copied first, because the log line needs it after the result has been moved into the
            // slot.
            const std::string run_id = result.run_id;
            store(std::move(result));
            logger()->debug("Terminal delegate: {} {}", response.status, run_id);
        } else {
            // The body of an ingest answer is not read; the status code alone decides. For
            // example, 202 sets accepted, while 204 would leave it false.
            result.accepted = response.status == 200 || response.status == 201 || response.status == 202;
            result.status = "ingested";
            store(std::move(result));
            logger()->debug("Terminal ingest: {}", response.status);
        }
    } catch (const NotRunning& e) {
        // Must stand before the std::exception handler, which would otherwise catch this type as
        // well and log a warning.
        logger()->debug("Terminal {} skipped (Terminal not running): {}", to_string(mode), e.what());
    } catch (const std::exception& e) {
        logger()->warn("Terminal {} failed: {}", to_string(mode), e.what());
    }
}

void send_transcript_async(const std::string& text, const Config& config, const TerminalOptions& options) {
    if (!config.terminal_integration_enabled)
        return;
    // The lambda holds copies of the text, settings and options, so the caller's objects may go
    // away while the thread is still sending.
    start_named_thread("terminal-ingest",
                       [text, project_id = config.terminal_project_id, mode = config.terminal_integration_mode,
                        profile = config.terminal_requested_profile,
                        options] { send(text, project_id, mode, profile, options); });
}

// Returns a copy made under the lock. Reading does not clear the slot, so repeated calls give the
// same result until another exchange succeeds.
std::optional<TerminalLaunchResult> get_latest_terminal_result() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    return s.result;
}

} // namespace tessivo::terminal_client
