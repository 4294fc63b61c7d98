/*
 * Gives named loggers one shared output and one level. A process-wide registry, created on first
 * use, holds a distributing sink that get() passes to each new logger, so a sink added or removed
 * later affects existing loggers too. The registry's mutex guards the logger map and the level;
 * the distributing sink does its own locking.
 */
#include "core/logging.h"

#include "core/errors.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>

namespace tessivo::logging {

namespace {

// Level names as the program prints them: WARNING and CRITICAL in full.
class LevelName : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
        case spdlog::level::trace:
        case spdlog::level::debug:
            name = "DEBUG";
            break;
        case spdlog::level::info:
            name = "INFO";
            break;
        case spdlog::level::warn:
            name = "WARNING";
            break;
        case spdlog::level::err:
            name = "ERROR";
            break;
        default:
            name = "CRITICAL";
            break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    // The flag is registered before the pattern is set, because set_pattern() compiles the pattern
    // with the flags known at that moment.
    f->add_flag<LevelName>('*').set_pattern("%H:%M:%S [%*] %n: %v");
    return f;
}

struct Registry {
    std::mutex mutex;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::shared_ptr<spdlog::sinks::sink> stderr_sink;
    std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    spdlog::level::level_enum level = spdlog::level::info;

    Registry() {
        sink->set_formatter(make_formatter());
        stderr_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        sink->add_sink(stderr_sink);
        // The distributing sink copies its formatter to the sinks it holds at the time, so this
        // call must follow add_sink() for standard error to get the layout.
        sink->set_formatter(make_formatter());
    }
};

Registry& registry() {
    static Registry* r = new Registry(); // never destroyed: detached threads may log during exit
    return *r;
}

} // namespace

void setup(bool verbose) {
    set_level(verbose ? spdlog::level::debug : spdlog::level::info);
}

void set_level(spdlog::level::level_enum level) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Kept for loggers that get() creates later; the loop reaches only existing ones.
    r.level = level;
    for (auto& [_, logger] : r.loggers) {
        logger->set_level(level);
    }
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
    auto& r = registry();
    // Held from lookup to insertion, so two threads asking for the same new name get one logger.
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(name);
    if (it != r.loggers.end()) {
        return it->second;
    }
    auto logger = std::make_shared<spdlog::logger>(name, r.sink);
    logger->set_level(r.level);
    // Each record is flushed as it is written, whatever its level.
    logger->flush_on(spdlog::level::trace);
    r.loggers.emplace(name, logger);
    return logger;
}

std::string format_failure(const std::exception& error) {
    std::string out = "Traceback (innermost call first):";
    for (const auto& frame : exception_stack(error)) {
        out += "\n  at " + frame;
    }
    out += "\n" + exception_type_name(error) + ": " + error.what();
    return out;
}

void log_exception(spdlog::logger& logger, spdlog::level::level_enum level, const std::exception& error,
                   const std::string& message) {
    // The message is an argument and not the format string, so braces in it are printed as they
    // are.
    logger.log(level, "{}\n{}", message, format_failure(error));
}

void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    // A sink added later does not inherit the shared layout, so it is given its own formatter.
    sink->set_formatter(make_formatter());
    registry().sink->add_sink(sink);
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    registry().sink->remove_sink(sink);
}

} // namespace tessivo::logging
