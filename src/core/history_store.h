#pragma once

#include "core/one_shot_timer.h"
#include "core/timestamp.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessivo {

// One transcript of the history.
struct TranscriptEntry {
    std::string text;
    LocalTimestamp timestamp = local_now();
    std::int64_t word_count = 0;
    double duration_secs = 0.0;

    // 24-hour "HH:MM".
    std::string time_str() const;
    // "text", "timestamp", "word_count", "duration_secs", in that order.
    nlohmann::ordered_json to_json() const;
    // The reverse, tolerant of missing members and of numbers written as
    // strings; a missing or unreadable timestamp becomes `now`. Throws
    // tessivo::Error when a count or duration holds something else.
    static TranscriptEntry from_json(const nlohmann::ordered_json& object, LocalTimestamp now = local_now());

    bool operator==(const TranscriptEntry&) const = default;
};

inline constexpr std::int64_t DEFAULT_HISTORY_MAX_ENTRIES = 10000;
inline constexpr const char* HISTORY_FILE_NAME = "history.json";

// The newest max_entries items (lists are ordered newest first); all of them
// when max_entries <= 0. The input is not changed.
template <class T>
std::vector<T> apply_history_policy(const std::vector<T>& items,
                                    std::int64_t max_entries = DEFAULT_HISTORY_MAX_ENTRIES) {
    if (max_entries <= 0 || items.size() <= static_cast<std::uint64_t>(max_entries)) {
        return items;
    }
    return std::vector<T>(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(max_entries));
}

// history.json in the per-user data directory (the directory is created).
std::filesystem::path history_path();

// The file's bytes: a two-space indented array, plain ASCII (\u escapes).
std::string dump_history(const std::vector<TranscriptEntry>& entries);

// Reads a history file: the objects of its array, capped, converted. A missing
// file gives an empty list. Throws tessivo::Error when the file is unreadable
// or is not a list (messages give the place and kind of fault, never file
// content). Elements that are not objects are skipped; `problem`, when given,
// then says so.
std::vector<TranscriptEntry> read_history(const std::filesystem::path& path,
                                          std::int64_t max_entries = DEFAULT_HISTORY_MAX_ENTRIES,
                                          std::string* problem = nullptr);

// The transcript history list and history.json: loading, adding, deleting and
// the debounced save. The list is changed on the owner's thread (the GUI
// thread); the save runs on the timer's thread. One lock guards the list and
// serialises writes. Owned by the transcript panel.
class HistoryStore {
public:
    static constexpr std::chrono::milliseconds SAVE_DELAY{2000};
    // After a failed save (disk full, folder read-only) the list is kept and
    // written again this much later, until a save succeeds.
    static constexpr std::chrono::milliseconds RETRY_DELAY{30000};

    // `max_entries` gives the cap in force (DEFAULT_HISTORY_MAX_ENTRIES when empty);
    // it is called on either thread.
    explicit HistoryStore(std::filesystem::path path, std::function<std::int64_t()> max_entries = {},
                          std::unique_ptr<OneShotTimer> timer = {});
    // Writes a save still pending.
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    // Reads the file once (never fails: an unreadable file gives an empty list,
    // a WARNING, and is kept as <name>.bak before the next save replaces it).
    // Entries already in the list stay in front of the loaded ones.
    void load();
    // The same on a thread of its own; returns at once. Transcripts added
    // meanwhile go in front of the loaded entries, and nothing is written
    // until the load is over (a save before it would replace the file with
    // the few new entries). `on_loaded` runs on the loading thread once the
    // list is complete. Call at most once.
    void load_in_background(std::function<void()> on_loaded = {});
    // True from load_in_background() until the loaded entries are in the list.
    bool loading() const;
    // Blocks until a background load is over.
    void wait_until_loaded() const;
    // Adds a transcript at the front, caps the list and schedules a save.
    // Returns false (and changes nothing) for an empty or blank text.
    bool add(const std::string& text, std::int64_t word_count = 0, double duration_secs = 0.0);
    // Removes the first entry equal to `entry`; schedules a save either way.
    bool remove(const TranscriptEntry& entry);
    // Empties the list, including what a load still running brings, and
    // schedules a save.
    void clear();

    std::vector<TranscriptEntry> entries() const;
    std::vector<TranscriptEntry> newest(std::size_t count) const;
    std::size_t size() const;
    bool save_pending() const;
    // Writes a pending save now, on the calling thread (the program calls it at
    // quit); waits for a background load first.
    void flush();

    const std::filesystem::path& path() const { return _path; }

    // Called with the reason when a save fails after saving worked (or at the
    // first save), on the thread that saved; the owner tells the user. Set it
    // before the first save.
    std::function<void(const std::string& reason)> on_save_failed;

private:
    struct Loaded {
        std::vector<TranscriptEntry> entries;
        bool unreadable = false;
    };
    Loaded _read() const;
    void _take(Loaded loaded);
    std::int64_t _cap() const;
    void _schedule_save();
    void _save_history(bool only_if_pending, std::chrono::milliseconds retry_delay = RETRY_DELAY);

    std::filesystem::path _path;
    std::function<std::int64_t()> _max_entries;
    std::unique_ptr<OneShotTimer> _timer;
    mutable std::mutex _mutex;
    std::vector<TranscriptEntry> _entries;
    bool _pending = false;
    bool _keep_unreadable = false;
    bool _failing = false;     // the last save failed
    bool _loading = false;     // a background load has not yet delivered its entries
    bool _drop_loaded = false; // cleared while loading: what the load finds is not kept
    mutable std::condition_variable _loaded;
    std::thread _loader;
};

} // namespace tessivo
