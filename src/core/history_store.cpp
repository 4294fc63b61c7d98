/*
 * Keeps the transcript list in memory, newest first, and mirrors it to a JSON array on disk. A
 * load runs through _read, which parses the file without the lock, and _take, which merges the
 * result behind entries added meanwhile. Adding, removing and clearing set _pending and restart a
 * timer; when it fires, _save_history caps the list, turns it into text and replaces the file.
 * _mutex guards the list and its flags: while _loading is set no save is written, and
 * _keep_unreadable demands a backup before the old file is overwritten. A failed save is tried
 * again later.
 */
#include "core/history_store.h"

#include "core/json_file.h"
#include "core/json_writer.h"

#include "core/errors.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/user_paths.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <iterator>

namespace tessivo {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.history");
}

// --- JSON values -----------------------------------------------------------

std::string trimmed(std::string_view text) {
    const char* ws = " \t\n\r\f\v";
    auto first = text.find_first_not_of(ws);
    if (first == std::string_view::npos) {
        return {};
    }
    auto last = text.find_last_not_of(ws);
    return std::string(text.substr(first, last - first + 1));
}

std::int64_t to_word_count(const json& value) {
    if (value.is_number_integer()) {
        // The parser stores non-negative integers as unsigned, so 9223372036854775808 counts as an
        // integer here and would turn negative in the signed conversion.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw Error("word_count is out of range");
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Casting a double outside the int64 range is undefined behaviour. The limit sits a little
        // under 2^63 (about 9.22e18), so a value that passes also fits.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
            throw Error("word_count is out of range");
        }
        return static_cast<std::int64_t>(d); // truncates toward zero
    }
    if (value.is_string()) {
        std::string text = trimmed(value.get<std::string>());
        std::string_view digits = text;
        // std::from_chars takes a leading minus but no plus, so one plus is dropped by hand: " +12
        // " becomes "+12", then "12".
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
        }
        std::int64_t result = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
        // The whole text must be consumed, so "12 words" fails. The last condition rejects "+-5",
        // which would parse as -5 once the plus is gone.
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
            (text.front() != '+' || digits.front() != '-')) {
            return result;
        }
        throw Error("word_count is a string that is not an integer");
    }
    throw Error(std::string("word_count is not a number but ") + value.type_name());
}

double to_duration(const json& value) {
    if (value.is_number()) {
        return value.get<double>();
    }
    if (value.is_string()) {
        std::string text = trimmed(value.get<std::string>());
        std::string_view digits = text;
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
        }
        double result = 0.0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
        // A JSON number is always finite; so must the duration be, or the
        // next save would write a file that no longer loads.
        if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() && std::isfinite(result) &&
            (text.front() != '+' || digits.front() != '-')) {
            return result;
        }
        throw Error("duration_secs is a string that is not a number");
    }
    throw Error(std::string("duration_secs is not a number but ") + value.type_name());
}

} // namespace

// --- TranscriptEntry ---------------------------------------------------------

std::string TranscriptEntry::time_str() const {
    // Flooring to the day leaves a remainder that is not negative, even before the epoch. Seconds
    // are cut, not rounded: 09:05:59 gives "09:05".
    auto day = chr::floor<chr::days>(timestamp);
    chr::hh_mm_ss<chr::microseconds> time{timestamp - day};
    return fmt::format("{:02}:{:02}", time.hours().count(), time.minutes().count());
}

json TranscriptEntry::to_json() const {
    json object = json::object();
    object["text"] = text;
    object["timestamp"] = format_timestamp(timestamp);
    object["word_count"] = word_count;
    // JSON has no infinity or NaN. The library would write null for them, which to_duration
    // refuses on the way back.
    object["duration_secs"] = std::isfinite(duration_secs) ? duration_secs : 0.0;
    return object;
}

TranscriptEntry TranscriptEntry::from_json(const json& object, LocalTimestamp now) {
    if (!object.is_object()) {
        throw Error(std::string("history entry is not an object but ") + object.type_name());
    }
    TranscriptEntry entry;
    entry.timestamp = now;
    if (auto it = object.find("text"); it != object.end()) {
        if (!it->is_string()) {
            throw Error(std::string("text is not a string but ") + it->type_name());
        }
        entry.text = it->get<std::string>();
    }
    if (auto it = object.find("timestamp"); it != object.end() && it->is_string()) {
        if (auto parsed = parse_timestamp(it->get<std::string>())) {
            entry.timestamp = *parsed;
        }
    }
    if (auto it = object.find("word_count"); it != object.end()) {
        entry.word_count = to_word_count(*it);
    }
    if (auto it = object.find("duration_secs"); it != object.end()) {
        entry.duration_secs = to_duration(*it);
    }
    return entry;
}

// --- The file --------------------------------------------------------------

fs::path history_path() {
    return ensure_dir(user_data_dir()) / HISTORY_FILE_NAME;
}

// Builds the text by hand instead of going through to_json. The member names here and in from_json
// must stay the same, or saved entries lose fields on the next load.
std::string dump_history(const std::vector<TranscriptEntry>& entries) {
    if (entries.empty()) {
        return "[]";
    }
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        out += i == 0 ? "\n" : ",\n";
        out += "  {\n    \"text\": " + json_writer::ascii_string(e.text) + ",\n    \"timestamp\": \"" +
               format_timestamp(e.timestamp) + "\",\n    \"word_count\": " + std::to_string(e.word_count) +
               ",\n    \"duration_secs\": " + json_writer::number(e.duration_secs) + "\n  }";
    }
    out += "\n]";
    return out;
}

std::vector<TranscriptEntry> read_history(const fs::path& path, std::int64_t max_entries, std::string* problem) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    // Tested before ec because a missing file can set ec as well.
    if (status.type() == fs::file_type::not_found) {
        return {};
    }
    if (ec) {
        throw Error("cannot access " + path.string() + ": " + ec.message());
    }
    // Element by element: only the objects within the cap are ever held.
    std::vector<json> objects;
    std::size_t index = 0;
    std::size_t strays = 0;
    std::size_t first_stray = 0;
    std::string top;
    try {
        // Elements beyond the cap are dropped but still counted. For [5, {}, "x"] the callback
        // ends with index 3, strays 2 and first_stray 0, reported below as entry 1.
        top = json_file::parse_elements(read_file(path), [&](json&& element) {
            if (!element.is_object()) {
                first_stray = strays++ == 0 ? index : first_stray;
            } else if (max_entries <= 0 || objects.size() < static_cast<std::uint64_t>(max_entries)) {
                objects.push_back(std::move(element));
            }
            ++index;
        });
    } catch (const Error& e) {
        throw Error(std::string(e.what()) + " in " + path.string());
    }
    if (top != "array") {
        throw Error("history is not a list but " + top + " in " + path.string());
    }
    if (strays > 0 && problem != nullptr) {
        *problem = fmt::format("{} of its {} entries are not objects (the first is entry {}) in {}", strays, index,
                               first_stray + 1, path.string());
    }
    // One clock reading serves the whole file, so entries without a usable timestamp share the
    // same time.
    const auto now = local_now();
    std::vector<TranscriptEntry> entries;
    entries.reserve(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        try {
            entries.push_back(TranscriptEntry::from_json(objects[i], now));
        } catch (const Error& e) {
            // One object that cannot be converted rejects the whole file. The number counts kept
            // objects, not array elements: in [5, {"text": 1}] the faulty one is object 1.
            throw Error(fmt::format("object {}: {} in {}", i + 1, e.what(), path.string()));
        }
        objects[i] = json(); // its text now lives in the entry
    }
    return entries;
}

// --- HistoryStore -------------------------------------------------------------

HistoryStore::HistoryStore(fs::path path, std::function<std::int64_t()> max_entries,
                           std::unique_ptr<OneShotTimer> timer)
    : _path(std::move(path)), _max_entries(std::move(max_entries)),
      _timer(timer ? std::move(timer) : make_one_shot_timer("history-save")) {}

// The order matters. flush waits for a load and writes what is pending. The loader is joined next
// because it may still be in _take or on_loaded, and _take can use _timer, so the timer goes last.
HistoryStore::~HistoryStore() {
    flush();
    if (_loader.joinable()) {
        _loader.join();
    }
    _timer.reset(); // joins the timer's thread before the members go
}

// Callers ask for the cap before they lock _mutex: the callback is the owner's code, and if it
// called back into the store under the lock it would deadlock.
std::int64_t HistoryStore::_cap() const {
    try {
        return _max_entries ? _max_entries() : DEFAULT_HISTORY_MAX_ENTRIES;
    } catch (const std::exception& e) {
        log()->warn("Cannot read the history cap: {}", e.what());
        return DEFAULT_HISTORY_MAX_ENTRIES;
    }
}

// Touches no guarded member, so it runs without the lock and the list stays usable meanwhile.
// unreadable is set for a failed read and also for a file that was only partly usable, whose
// entries are still returned.
HistoryStore::Loaded HistoryStore::_read() const {
    Loaded result;
    if (const int removed = remove_stale_temporaries(_path); removed > 0) {
        log()->info("Removed {} unfinished history save(s) of an earlier run", removed);
    }
    try {
        std::string problem;
        result.entries = read_history(_path, _cap(), &problem);
        if (!problem.empty()) {
            // Not what this program writes: used as far as it goes, and kept
            // as it is beside the file the next save writes.
            log()->warn("History file not as expected: {} — keeping a copy as {}.bak", problem,
                        _path.filename().string());
            result.unreadable = true;
        }
    } catch (const std::exception& e) {
        log()->warn("Failed to load history: {}", e.what());
        result.entries.clear();
        result.unreadable = true;
    }
    return result;
}

// Merges a finished read into the list and ends the loading state. With a cap of 3, two
// transcripts added during the load and three from the file, the list reaches five and is cut to
// the two new ones and the file's first.
void HistoryStore::_take(Loaded loaded) {
    const auto cap = _cap();
    const std::size_t count = loaded.entries.size();
    bool save = false;
    {
        std::lock_guard lock(_mutex);
        if (!_drop_loaded) {
            // Transcripts added while the file was read are the newest.
            _entries.insert(_entries.end(), std::make_move_iterator(loaded.entries.begin()),
                            std::make_move_iterator(loaded.entries.end()));
            if (cap > 0 && _entries.size() > static_cast<std::uint64_t>(cap)) {
                _entries.resize(static_cast<std::size_t>(cap));
            }
        }
        _drop_loaded = false;
        // Set even when the entries are dropped, because the file is still on disk. The flag stays
        // up until _save_history has dealt with the backup.
        _keep_unreadable = _keep_unreadable || loaded.unreadable;
        // A timer that fired during the load found _loading set and returned without writing, so
        // it has to be started again below.
        save = _loading && _pending; // a save held back while loading
        _loading = false;
    }
    _loaded.notify_all();
    log()->debug("Loaded {} history entries", count);
    if (save) {
        _timer->cancel();
        _timer->start(SAVE_DELAY, [this] { _save_history(true); });
    }
}

void HistoryStore::load() {
    _take(_read());
}

void HistoryStore::load_in_background(std::function<void()> on_loaded) {
    {
        std::lock_guard lock(_mutex);
        // Set before the thread starts, so an add or flush right after this call already sees the
        // load. Set inside the thread, it could come too late to hold back a save.
        _loading = true;
    }
    _loader = named_thread("history-load", [this, on_loaded = std::move(on_loaded)] {
        Loaded loaded;
        try {
            loaded = _read();
        } catch (...) {
            loaded.unreadable = true; // never leave the store waiting for a load that ended
        }
        _take(std::move(loaded));
        // Runs after _take has released the lock and cleared _loading, so the callback may query
        // the store. It must not destroy the store, whose destructor joins this very thread.
        if (on_loaded) {
            on_loaded();
        }
    });
}

bool HistoryStore::loading() const {
    std::lock_guard lock(_mutex);
    return _loading;
}

void HistoryStore::wait_until_loaded() const {
    std::unique_lock lock(_mutex);
    _loaded.wait(lock, [this] { return !_loading; });
}

// Trimming only decides whether the text is blank; it is stored as given, outer spaces included.
bool HistoryStore::add(const std::string& text, std::int64_t word_count, double duration_secs) {
    if (trimmed(text).empty()) {
        return false;
    }
    const auto cap = _cap();
    {
        std::lock_guard lock(_mutex);
        _entries.insert(_entries.begin(), TranscriptEntry{text, local_now(), word_count, duration_secs});
        if (cap > 0 && _entries.size() > static_cast<std::uint64_t>(cap)) {
            _entries.resize(static_cast<std::size_t>(cap));
        }
    }
    _schedule_save();
    return true;
}

bool HistoryStore::remove(const TranscriptEntry& entry) {
    bool removed = false;
    {
        std::lock_guard lock(_mutex);
        // Equality covers all four fields, timestamp included, and an exact duplicate further back
        // remains. An entry that a running load has yet to deliver is not found.
        if (auto it = std::find(_entries.begin(), _entries.end(), entry); it != _entries.end()) {
            _entries.erase(it);
            removed = true;
        }
    }
    _schedule_save();
    return removed;
}

void HistoryStore::clear() {
    {
        std::lock_guard lock(_mutex);
        _entries.clear();
        // Tells _take to discard what the running load delivers. Transcripts added after this call
        // are kept, since _take drops only what came from the file.
        _drop_loaded = _loading;
    }
    _schedule_save();
}

std::vector<TranscriptEntry> HistoryStore::entries() const {
    std::lock_guard lock(_mutex);
    return _entries;
}

std::vector<TranscriptEntry> HistoryStore::newest(std::size_t count) const {
    std::lock_guard lock(_mutex);
    return {_entries.begin(), _entries.begin() + static_cast<std::ptrdiff_t>(std::min(count, _entries.size()))};
}

std::size_t HistoryStore::size() const {
    std::lock_guard lock(_mutex);
    return _entries.size();
}

bool HistoryStore::save_pending() const {
    std::lock_guard lock(_mutex);
    return _pending;
}

// Each change restarts the delay: changes at 0 s and 1.5 s give one save at 3.5 s. The flag is set
// first because the callback writes nothing without it.
void HistoryStore::_schedule_save() {
    {
        std::lock_guard lock(_mutex);
        _pending = true;
    }
    _timer->cancel();
    _timer->start(SAVE_DELAY, [this] { _save_history(true); });
}

// The wait comes first because _save_history returns without writing while a load runs. With
// nothing pending the file is left alone.
void HistoryStore::flush() {
    wait_until_loaded();
    _timer->cancel();
    _save_history(true);
}

// The lock is held through the disk write, so two saves cannot overlap, and add or entries wait
// until it is done.
void HistoryStore::_save_history(bool only_if_pending, std::chrono::milliseconds retry_delay) {
    const auto cap = _cap();
    std::string failure;
    bool failed = false;
    {
        std::lock_guard lock(_mutex);
        if (only_if_pending && !_pending) {
            return;
        }
        if (_loading) {
            return; // still pending: written once the file's entries are in the list
        }
        _pending = false;
        // Applied again because the cap may have been lowered since the last add.
        _entries = apply_history_policy(_entries, cap);
        try {
            ensure_dir(_path.parent_path());
            // The backup must exist before the file is overwritten. keep_backup also returns an
            // empty path when there is nothing to keep, so exists is asked first. Throwing leaves
            // the file and the flag as they are, and the retry attempts the backup again.
            if (_keep_unreadable) {
                std::error_code ec;
                if (fs::exists(_path, ec) && keep_backup(_path).empty()) {
                    throw Error("cannot keep a copy of the unreadable " + _path.string());
                }
                _keep_unreadable = false;
            }
            write_file_atomically(_path, dump_history(_entries));
        } catch (const std::exception& e) {
            _pending = true; // kept in memory and written again later
            log()->warn("Failed to save history: {} — {} transcripts are kept and saving is retried", e.what(),
                        _entries.size());
            // Only the first failure of a run is reported: fail, fail, success, fail calls
            // on_save_failed twice, while each failed attempt is logged.
            if (!_failing) {
                failure = e.what();
            }
            _failing = true;
            failed = true;
        }
        if (!failed) {
            if (_failing) {
                log()->info("History saved again");
            }
            _failing = false;
            log()->debug("History saved ({} entries)", _entries.size());
        }
    }
    // The lock is released by now, so on_save_failed may call back into the store. The retry
    // writes because the catch block set _pending again.
    if (failed) {
        _timer->start(retry_delay, [this] { _save_history(true); });
    }
    if (!failure.empty() && on_save_failed) {
        on_save_failed(failure);
    }
}

} // namespace tessivo
