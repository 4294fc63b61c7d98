#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <string>

namespace tessivo::diagnostics {

using json = nlohmann::ordered_json;

inline constexpr const char* REDACTED = "[redacted]";

// Switches crash reporting on once per process when `enabled` and a reporting
// address is set (SENTRY_DSN, else the built-in address).
void init_sentry_if_enabled(bool enabled = false, const std::string& version = "unknown");

// Sends one failure (type, message, stack) with the sanitised `context` as the
// "diagnostics" context. Does nothing unless initialised; never throws, never blocks.
void capture_exception(const std::exception& error, const json& context = json());

// Waits up to `timeout_ms` for reports still being sent (before the process exits).
void flush(int timeout_ms = 2000);

// Sanitised copy of any value: sensitive keys redacted, strings scrubbed.
json sanitize_for_sentry(const json& value);
bool is_sensitive_key(const std::string& key);
std::string sanitize_string(const std::string& value);

} // namespace tessivo::diagnostics
