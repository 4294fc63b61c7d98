#pragma once

#include "core/change_notifier.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace tessivo {

inline constexpr const char* STATS_FILE_NAME = "stats.json";
inline constexpr size_t MAX_DAILY_COUNTS = 365;

// Usage counters: lifetime totals, counters for this run of the program and
// finished transcriptions per UTC day. Fields in declaration order = key
// order in stats.json. A plain value; the live, shared record is a SharedStats.
struct Stats {
    std::int64_t total_transcriptions = 0;
    std::int64_t total_words = 0;
    double total_audio_secs = 0.0;
    std::int64_t total_errors = 0;
    std::int64_t session_transcriptions = 0;
    std::int64_t session_words = 0;
    double session_audio_secs = 0.0;
    std::int64_t session_errors = 0;
    std::string session_start;                        // "2024-05-01T10:15:30.500000+00:00"
    std::map<std::string, std::int64_t> daily_counts; // "YYYY-MM-DD" (UTC) -> transcriptions

    bool operator==(const Stats&) const = default;
};

namespace stats {

using Clock = std::chrono::system_clock;

// data directory / "stats.json" (computed each time; not created).
std::filesystem::path stats_path();

// Reads stats.json (never fails: defaults for a missing or broken file, the
// latter with a WARNING), then starts a new session at `now`.
Stats load(Clock::time_point now = Clock::now());

// Writes all ten fields atomically. Never fails outward (WARNING "Failed to save stats: %s").
void save(const Stats& stats);

// One finished transcription; counts it for the UTC day of `now` and keeps
// at most MAX_DAILY_COUNTS days. Does not write the file.
void record_transcription(Stats& stats, std::int64_t words, double audio_secs, Clock::time_point now = Clock::now());

// One failed dictation. Does not write the file.
void record_error(Stats& stats);

// Zeroes the lifetime totals and the per-day counts; the session stays.
void reset_lifetime(Stats& stats);

// "2024-05-01", the UTC calendar day of `t`.
std::string utc_day(Clock::time_point t);

} // namespace stats

// The one live record, shared by the controller, the pipeline, the widget and
// the settings. Any thread: one lock, held only while fields are read or changed.
class SharedStats {
public:
    explicit SharedStats(Stats initial = {}) : _stats(std::move(initial)) {}

    Stats snapshot() const {
        std::lock_guard lock(_mutex);
        return _stats;
    }
    void replace(Stats stats) {
        {
            std::lock_guard lock(_mutex);
            _stats = std::move(stats);
        }
        changes.notify();
    }
    void record_transcription(std::int64_t words, double audio_secs,
                              stats::Clock::time_point now = stats::Clock::now()) {
        {
            std::lock_guard lock(_mutex);
            stats::record_transcription(_stats, words, audio_secs, now);
        }
        changes.notify();
    }
    void record_error() {
        {
            std::lock_guard lock(_mutex);
            stats::record_error(_stats);
        }
        changes.notify();
    }
    void reset_lifetime() {
        {
            std::lock_guard lock(_mutex);
            stats::reset_lifetime(_stats);
        }
        changes.notify();
    }
    // Saves a consistent copy.
    void save() const { stats::save(snapshot()); }

    // Told after every change, on the thread that made it.
    ChangeNotifier changes;

private:
    mutable std::mutex _mutex;
    Stats _stats;
};

} // namespace tessivo
