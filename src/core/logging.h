#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <exception>
#include <memory>
#include <string>

namespace tessivo::logging {

// One process-wide set-up: every logger writes "HH:MM:SS [LEVEL] name: message"
// to standard error, at DEBUG when verbose, otherwise INFO.
void setup(bool verbose);

// The logger of one component ("tessivo.config", "tessivo.pipeline", ...).
// Safe from any thread, before or after setup.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Logs `message` followed by the failure's type, message and stack trace.
void log_exception(spdlog::logger& logger, spdlog::level::level_enum level, const std::exception& error,
                   const std::string& message);

// The trace lines written after a failure's log record.
std::string format_failure(const std::exception& error);

// Extra sinks (tests capture log lines this way). Sinks receive records in the
// same layout as standard error.
void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// Current minimum level (INFO until setup says otherwise).
void set_level(spdlog::level::level_enum level);

} // namespace tessivo::logging
