/*
 * Exercises the usage counters from recording through saving to the next load. Recording takes the
 * moment as an argument, so a test can walk through a whole year without waiting. Loading keeps
 * the lifetime totals and starts the session figures afresh, and saving writes both sets to one
 * JSON file. Tests that touch the file create a temporary home first, because the path of the
 * stats file is looked up anew in each step. Faults in the file or in writing it show up as
 * warnings in the captured log, not as exceptions.
 */
#include "core/file_io.h"
#include "core/stats.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <ctime>

namespace fs = std::filesystem;
using namespace tessivo;
using namespace std::chrono;

namespace {

// Built on sys_days, so the result is a UTC moment whatever TZ says.
stats::Clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int us = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} + microseconds{us};
}

// The folder is created first so that a case can plant a file before any save has run.
void write_stats(const std::string& content) {
    fs::create_directories(stats::stats_path().parent_path());
    write_file_atomically(stats::stats_path(), content);
}

} // namespace

// In a POSIX TZ string a positive number lies west of Greenwich, so EST5 is UTC-5. A day key taken
// from local time would read 2024-03-09 here.
TEST(Stats, DayKeyIsTheUtcDateWhateverTheLocalZone) {
    test::ScopedEnv tz("TZ", "EST5"); // five hours behind UTC
    ::tzset();
    Stats s;
    // 23:30 local time on 9 March is 04:30 UTC on 10 March.
    stats::record_transcription(s, 3, 1.5, utc(2024, 3, 10, 4, 30));
    EXPECT_EQ(s.daily_counts, (std::map<std::string, std::int64_t>{{"2024-03-10", 1}}));
}

TEST(Stats, RecordingCountsAndTheYearCap) {
    Stats s;
    // 2023 has 365 days, so offsets 0 to 364 run from 2023-01-01 to 2023-12-31 and fill the map
    // exactly to its cap.
    const auto first = utc(2023, 1, 1, 12);
    for (int d = 0; d < 365; ++d) {
        stats::record_transcription(s, 2, 0.5, first + days{d});
    }
    stats::record_transcription(s, 10, 2.0, first + days{364}); // same day again: no new key
    ASSERT_EQ(s.daily_counts.size(), 365u);
    EXPECT_EQ(s.daily_counts["2023-12-31"], 2);
    stats::record_transcription(s, 1, 1.0, first + days{365}); // a 366th distinct day drops the oldest
    EXPECT_EQ(s.daily_counts.size(), 365u);
    EXPECT_EQ(s.daily_counts.count("2023-01-01"), 0u);
    EXPECT_EQ(s.daily_counts.begin()->first, "2023-01-02");
    EXPECT_EQ(s.daily_counts["2024-01-01"], 1);
    // 365 in the loop, one repeat on the last day and one on the 366th day. The dropped day leaves
    // the totals alone: the cap trims the daily map only.
    EXPECT_EQ(s.total_transcriptions, 367);
    EXPECT_EQ(s.session_transcriptions, 367);
    // 730 words from the loop plus 10 and 1 give 741; the audio is 182.5 + 2.0 + 1.0 = 185.5
    // seconds.
    EXPECT_EQ(s.total_words, 365 * 2 + 11);
    EXPECT_DOUBLE_EQ(s.session_audio_secs, 365 * 0.5 + 3.0);

    const Stats before = s;
    stats::record_error(s);
    EXPECT_EQ(s.total_errors, 1);
    EXPECT_EQ(s.session_errors, 1);
    // With the two error counters put back to zero, comparing the whole struct shows whether
    // record_error touched any other field.
    s.total_errors = s.session_errors = 0;
    EXPECT_EQ(s, before); // nothing else changed

    // The lifetime reset empties the daily map too, but the running session keeps its counts.
    stats::reset_lifetime(s);
    EXPECT_EQ(s.total_transcriptions, 0);
    EXPECT_TRUE(s.daily_counts.empty());
    EXPECT_EQ(s.session_transcriptions, 367);
}

TEST(Stats, FileLayoutAndSessionResetAtLoad) {
    test::TempHome home;
    test::LogCapture logs;
    // No file exists yet, so this load yields defaults; the session start comes from the time
    // passed in.
    Stats s = stats::load(utc(2024, 5, 1, 10, 15, 30));
    EXPECT_EQ(s.session_start, "2024-05-01T10:15:30+00:00");
    EXPECT_EQ(logs.count("[WARNING]"), 0u); // a missing file is no failure
    stats::record_transcription(s, 4, 2.5, utc(2024, 5, 1, 10, 16));
    stats::record_error(s);
    stats::save(s);
    // Compared as text, so key order, indentation and the missing final newline are part of the
    // format.
    EXPECT_EQ(read_file(stats::stats_path()), R"({
  "total_transcriptions": 1,
  "total_words": 4,
  "total_audio_secs": 2.5,
  "total_errors": 1,
  "session_transcriptions": 1,
  "session_words": 4,
  "session_audio_secs": 2.5,
  "session_errors": 1,
  "session_start": "2024-05-01T10:15:30+00:00",
  "daily_counts": {
    "2024-05-01": 1
  }
})");

    // A load on the next day stands for a restart. The 250 microseconds must appear as six digits,
    // .000250.
    Stats next = stats::load(utc(2024, 5, 2, 8, 0, 0, 250));
    EXPECT_EQ(next.total_transcriptions, 1);
    EXPECT_EQ(next.total_errors, 1);
    EXPECT_EQ(next.session_transcriptions, 0);
    EXPECT_EQ(next.session_words, 0);
    EXPECT_EQ(next.session_audio_secs, 0.0);
    EXPECT_EQ(next.session_errors, 0);
    EXPECT_EQ(next.session_start, "2024-05-02T08:00:00.000250+00:00");
    EXPECT_EQ(next.daily_counts, s.daily_counts);
}

TEST(Stats, TolerantLoads) {
    struct Case {
        const char* content;
        std::int64_t total_words;
        size_t warnings;
        bool backup; // unusable as a whole: kept as stats.json.bak by the next save
    };
    // An unknown key and a stored session count are ignored without a warning. Text that is no
    // JSON object costs the whole file, one warning and a backup. A single member of the wrong
    // type costs only that member: "7" as a string gives 0, and a bad day leaves total_words at 7.
    const std::vector<Case> cases = {
        {R"({"total_words": 7, "extra": [1], "session_words": 99})", 7, 0, false},
        {"[1, 2]", 0, 1, true},
        {"{\"total_words\": 7", 0, 1, true},
        {R"({"total_words": "7", "total_errors": 2})", 0, 1, false},
        {R"({"total_words": 7, "daily_counts": {"2024-01-01": 2, "2024-01-02": "x"}})", 7, 1, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.content);
        test::TempHome home;
        write_stats(tc.content);
        test::LogCapture logs;
        Stats s = stats::load();
        EXPECT_EQ(s.total_words, tc.total_words);
        EXPECT_EQ(s.session_words, 0);
        EXPECT_EQ(logs.count("[WARNING] tessivo.stats: "), tc.warnings) << logs.text();
        stats::save(s);
        const std::string saved = read_file(stats::stats_path());
        // A save writes known members only, so the extra key and the bad day value are gone from
        // the file afterwards.
        EXPECT_EQ(saved.find("extra"), std::string::npos);
        EXPECT_EQ(saved.find("\"x\""), std::string::npos);
        const fs::path backup = stats::stats_path().string() + ".bak";
        EXPECT_EQ(fs::exists(backup), tc.backup);
        if (tc.backup) {
            EXPECT_EQ(read_file(backup), tc.content);
        }
    }
    test::TempHome home;
    write_stats("[1, 2]");
    test::LogCapture logs;
    stats::load();
    EXPECT_TRUE(logs.contains("[WARNING] tessivo.stats: Failed to load stats (")) << logs.text();
    EXPECT_TRUE(logs.contains(") — using defaults"));
}

TEST(Stats, FailedWriteWarnsAndReturns) {
    test::TempHome home;
    // A folder at the path of the file makes the write fail; save must return normally after its
    // one warning.
    fs::create_directories(stats::stats_path());
    test::LogCapture logs;
    stats::save(Stats{});
    EXPECT_EQ(logs.count("[WARNING] tessivo.stats: Failed to save stats: "), 1u) << logs.text();
}
