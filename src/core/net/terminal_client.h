#pragma once

#include "core/config.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

// Hands finished transcripts to the local terminal service, one detached
// "terminal-ingest" thread per transcript, and keeps the latest answer for the
// GUI thread. Any thread may call these functions.
namespace tessivo::terminal_client {

inline constexpr const char* INGEST_PATH = "/api/tessivo/ingest";
inline constexpr const char* DELEGATE_PATH = "/api/transcripts/delegate";
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{5000};

// The outcome of one completed exchange with the service.
struct TerminalLaunchResult {
    TerminalMode mode = TerminalMode::ingest_only;
    std::string project_id;
    std::string requested_profile;
    bool accepted = false;
    std::string status;
    std::string run_id;
    std::string summary_message;
    bool brain_context_used = false;
    std::optional<std::vector<std::string>> brain_hints;

    bool operator==(const TerminalLaunchResult&) const = default;
};

struct TerminalOptions {
    std::string url = default_terminal_url(); // the ingest address
    std::chrono::milliseconds timeout = DEFAULT_TIMEOUT;
    static std::string default_terminal_url();
};

// The delegate address for an ingest address: INGEST_PATH replaced by DELEGATE_PATH.
std::string delegate_url(const std::string& ingest_url);

// Returns at once; when the hand-off is enabled, a background thread sends the transcript.
void send_transcript_async(const std::string& text, const Config& config, const TerminalOptions& options = {});

// The result of the exchange that finished last, if any did.
std::optional<TerminalLaunchResult> get_latest_terminal_result();

// The request document as sent (pure ASCII JSON), created at `created_at`.
std::string request_body(const std::string& text, const std::string& project_id, TerminalMode mode,
                         const std::string& requested_profile, const std::string& created_at);

// The time now in UTC as "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" (no fraction when it is zero).
std::string created_at_now();

// One exchange, on the calling thread: sends, stores the result in the slot,
// logs; never throws.
void send(const std::string& text, const std::string& project_id, TerminalMode mode = TerminalMode::ingest_only,
          const std::string& requested_profile = "default", const TerminalOptions& options = {});

} // namespace tessivo::terminal_client
