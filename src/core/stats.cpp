/*
 * Converts the usage counters to and from JSON and updates a Stats record passed in by the caller.
 * Reading is tolerant field by field: the take overload picked by the field's type checks one
 * value, and take_field leaves the default where the check fails. load and save catch
 * std::exception and log it, so a broken file costs the numbers but does not stop the caller.
 * Nothing here locks; SharedStats holds its mutex around the changes and saves from a snapshot.
 */
#include "core/stats.h"

#include "core/errors.h"
#include "core/json_file.h"
#include "core/logging.h"
#include "core/quote.h"
#include "core/timestamp.h"
#include "core/user_paths.h"

#include <fmt/format.h>

#include <limits>

namespace tessivo::stats {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.stats");
}

bool take(const json& v, std::int64_t& out) {
    // is_number_integer also holds for unsigned values, and get would wrap one above the signed
    // maximum: 9223372036854775808 would come out negative, so it is refused instead.
    if (!v.is_number_integer() ||
        (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))) {
        return false;
    }
    out = v.get<std::int64_t>();
    return true;
}
bool take(const json& v, double& out) {
    // Whole numbers pass too, so a total written as 12 is read as 12.0.
    if (!v.is_number()) {
        return false;
    }
    out = v.get<double>();
    return true;
}
bool take(const json& v, std::string& out) {
    if (!v.is_string()) {
        return false;
    }
    out = v.get<std::string>();
    return true;
}
// Entries whose value is not an integer are dropped (false when there were any).
bool take(const json& v, std::map<std::string, std::int64_t>& out) {
    if (!v.is_object()) {
        return false;
    }
    bool clean = true;
    out.clear();
    for (const auto& [day, count] : v.items()) {
        std::int64_t n = 0;
        if (take(count, n)) {
            out[day] = n;
        } else {
            clean = false;
        }
    }
    return clean;
}

// Looks up one key and stores its value through the matching take overload. A missing key is
// silent and leaves the field as it was, so files without a newer key still load.
template <class T> void take_field(const json& doc, const char* key, T& field) {
    auto it = doc.find(key);
    if (it == doc.end()) {
        return;
    }
    T value{};
    bool ok = take(*it, value);
    // A map is stored even when take reports false, because the days with valid counts are kept; a
    // scalar of the wrong type leaves the field untouched.
    if (ok || std::is_same_v<T, std::map<std::string, std::int64_t>>) {
        field = std::move(value);
    }
    if (!ok) {
        log()->warn("Stats value for {} has the wrong type — using the default", quote(key));
    }
}

json to_json(const Stats& s) {
    json daily = json::object();
    for (const auto& [day, n] : s.daily_counts) {
        daily[day] = n;
    }
    return json{
        {"total_transcriptions", s.total_transcriptions},
        {"total_words", s.total_words},
        {"total_audio_secs", s.total_audio_secs},
        {"total_errors", s.total_errors},
        {"session_transcriptions", s.session_transcriptions},
        {"session_words", s.session_words},
        {"session_audio_secs", s.session_audio_secs},
        {"session_errors", s.session_errors},
        {"session_start", s.session_start},
        {"daily_counts", daily},
    };
}

Stats from_json(const json& doc) {
    Stats s;
    take_field(doc, "total_transcriptions", s.total_transcriptions);
    take_field(doc, "total_words", s.total_words);
    take_field(doc, "total_audio_secs", s.total_audio_secs);
    take_field(doc, "total_errors", s.total_errors);
    take_field(doc, "session_start", s.session_start);
    take_field(doc, "daily_counts", s.daily_counts);
    return s; // the session counters are reset by load anyway
}

} // namespace

fs::path stats_path() {
    return user_data_dir() / STATS_FILE_NAME;
}

std::string utc_day(Clock::time_point t) {
    // floor, not a truncating cast, puts moments before 1970 on the right day: one hour before the
    // epoch gives 1969-12-31, where truncation would give 1970-01-01.
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
    return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()));
}

Stats load(Clock::time_point now) {
    Stats s;
    try {
        fs::path path = stats_path();
        ensure_dir(path.parent_path());
        if (auto doc = json_file::read(path)) {
            if (!doc->is_object()) {
                json_file::mark_unreadable(path);
                throw Error(std::string("expected a JSON object, found ") + doc->type_name() + " in " + path.string());
            }
            s = from_json(*doc);
        }
    } catch (const std::exception& e) {
        log()->warn("Failed to load stats ({}) — using defaults", e.what());
        // Starts over from defaults, so the lines below work on a valid record whichever step
        // threw.
        s = Stats{};
    }
    // The session begins here on both the success and the failure path; session_start replaces the
    // value from_json read from the file.
    s.session_transcriptions = 0;
    s.session_words = 0;
    s.session_audio_secs = 0.0;
    s.session_errors = 0;
    s.session_start = format_utc_timestamp(now);
    return s;
}

void save(const Stats& s) {
    try {
        fs::path path = stats_path();
        ensure_dir(path.parent_path());
        json_file::write(path, to_json(s), json_file::NonAscii::escaped);
        log()->debug("Stats saved");
    } catch (const std::exception& e) {
        log()->warn("Failed to save stats: {}", e.what());
    }
}

void record_transcription(Stats& s, std::int64_t words, double audio_secs, Clock::time_point now) {
    s.total_transcriptions += 1;
    s.session_transcriptions += 1;
    s.total_words += words;
    s.session_words += words;
    s.total_audio_secs += audio_secs;
    s.session_audio_secs += audio_secs;
    s.daily_counts[utc_day(now)] += 1;
    // "YYYY-MM-DD" keys sort as text in date order, so begin() is the oldest day. With 365 days
    // held, the first transcription of a new day makes 366 and drops the oldest.
    if (s.daily_counts.size() > MAX_DAILY_COUNTS) {
        s.daily_counts.erase(s.daily_counts.begin());
    }
}

void record_error(Stats& s) {
    s.total_errors += 1;
    s.session_errors += 1;
}

void reset_lifetime(Stats& s) {
    s.total_transcriptions = 0;
    s.total_words = 0;
    s.total_audio_secs = 0.0;
    s.total_errors = 0;
    s.daily_counts.clear();
}

} // namespace tessivo::stats
