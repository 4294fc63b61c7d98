/*
 * Exercises the transcript history: its JSON file, the cap on entries, and the store that keeps
 * the list in memory and saves it after a delay. Each change to the list puts off one pending save
 * through a timer, which most tests replace with one fired by hand, so they can look at memory and
 * disk before and after the write. The list runs newest first, in memory and on disk. A file that
 * cannot be used must survive as a .bak copy, and a failed save must not lose entries. The last
 * test lets the load run on its own thread while entries are added or cleared.
 */
#include "core/history_store.h"

#include "core/errors.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace tessivo {
namespace {

namespace chr = std::chrono;
namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

// A local time built without consulting any zone, so expected values do not depend on where the
// tests run.
LocalTimestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros = 0) {
    return LocalTimestamp{chr::local_days{chr::year{y} / chr::month{mo} / chr::day{d}}.time_since_epoch()} +
           chr::hours{h} + chr::minutes{mi} + chr::seconds{s} + chr::microseconds{micros};
}

// Binary mode keeps the bytes as given, without newline translation. The unnamed stream closes at
// the end of the statement, so the file is complete on return.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A timer the test fires by hand. Like the real one it may be started and
// cancelled from any thread: the background load and the store's owner both
// do.
struct ManualTimer final : OneShotTimer {
    // Held through a shared pointer, because the timer itself is moved into the store: a test
    // copies the pointer first and can still read the counts and take the callback afterwards.
    struct Log {
        std::mutex mutex;
        int starts = 0;
        int cancels = 0;
        chr::milliseconds last_delay{0};
        std::function<void()> pending;
    };
    std::shared_ptr<Log> log = std::make_shared<Log>();
    // A second start replaces the pending callback, so at most one save is waiting at a time.
    void start(chr::milliseconds delay, std::function<void()> callback) override {
        std::lock_guard lock(log->mutex);
        ++log->starts;
        log->last_delay = delay;
        log->pending = std::move(callback);
    }
    void cancel() override {
        std::lock_guard lock(log->mutex);
        ++log->cancels;
        log->pending = nullptr;
    }
};

// A store on a file in a temporary folder, with the timer's log in reach. The cap function reads
// the member through this, so a test can change cap while the store is open.
struct StoreFixture {
    TempDir dir;
    fs::path path = dir.path() / "history.json";
    std::int64_t cap = DEFAULT_HISTORY_MAX_ENTRIES;
    std::shared_ptr<ManualTimer::Log> timer;
    std::unique_ptr<HistoryStore> store;

    StoreFixture() { reopen(); }
    // The log pointer is copied before the timer is moved away. The old store is destroyed before
    // the new one is built, since its destructor writes a pending save that the new store should
    // then read. The counts start at zero again with the new timer.
    void reopen() {
        auto t = std::make_unique<ManualTimer>();
        timer = t->log;
        store.reset();
        store = std::make_unique<HistoryStore>(
            path, [this] { return cap; }, std::move(t));
        store->load();
    }
    void fire() {
        ASSERT_TRUE(timer->pending) << "no save scheduled";
        // Taken out and cleared before the call: a save that fails starts the timer again from
        // inside the callback, and clearing afterwards would wipe out that retry.
        auto callback = std::move(timer->pending);
        timer->pending = nullptr;
        callback();
    }
};

TEST(HistoryFile, IsByteExactAsciiAndReadsBackIdentical) {
    TempDir dir;
    // The rows cover what the format could get wrong: text beyond ASCII, quotes and a newline, a
    // time with and without a fraction, outer spaces, a year below 1000 and a very small duration.
    const std::vector<TranscriptEntry> entries{
        {"Caf\xc3\xa9 \xf0\x9f\x8e\x89 \"quoted\"\n", at(2024, 5, 1, 10, 15, 30, 500000), 3, 3.264},
        {"plain", at(2024, 5, 1, 10, 15, 30), 1, 0.0},
        {"  padded  ", at(987, 1, 2, 3, 4, 5, 7), 0, 1e-05},
    };
    const std::string expected = R"([
  {
    "text": "Caf\u00e9 \ud83c\udf89 \"quoted\"\n",
    "timestamp": "2024-05-01T10:15:30.500000",
    "word_count": 3,
    "duration_secs": 3.264
  },
  {
    "text": "plain",
    "timestamp": "2024-05-01T10:15:30",
    "word_count": 1,
    "duration_secs": 0.0
  },
  {
    "text": "  padded  ",
    "timestamp": "0987-01-02T03:04:05.000007",
    "word_count": 0,
    "duration_secs": 1e-05
  }
])";
    EXPECT_EQ(dump_history(entries), expected);
    EXPECT_EQ(dump_history({}), "[]");

    write_text(dir.path() / "h.json", expected);
    EXPECT_EQ(read_history(dir.path() / "h.json"), entries);
    // ordered_json keeps members in file order, so this also compares the order in which to_json
    // adds them.
    EXPECT_EQ(entries[0].to_json().dump(), nlohmann::ordered_json::parse(expected)[0].dump());
}

TEST(HistoryFile, TimeStrIsTwentyFourHour) {
    for (auto [h, m, text] : std::vector<std::tuple<int, int, std::string>>{
             {9, 5, "09:05"}, {0, 0, "00:00"}, {23, 59, "23:59"}, {14, 7, "14:07"}}) {
        // At 59.999999 seconds the minute must be cut, not rounded up: 23:59 stays 23:59.
        EXPECT_EQ((TranscriptEntry{"x", at(2024, 1, 1, h, m, 59, 999999)}.time_str()), text);
    }
}

// The newest items stand at the front, so a cap of 3 drops the 4 at the end. Zero and negative
// caps mean no limit.
TEST(HistoryPolicy, KeepsTheNewestUpToTheCap) {
    const std::vector<int> items{1, 2, 3, 4};
    const std::vector<std::tuple<std::int64_t, std::vector<int>>> cases{
        {3, {1, 2, 3}}, {4, {1, 2, 3, 4}}, {10, {1, 2, 3, 4}}, {1, {1}}, {0, {1, 2, 3, 4}}, {-5, {1, 2, 3, 4}},
    };
    for (const auto& [cap, expected] : cases) {
        EXPECT_EQ(apply_history_policy(items, cap), expected) << cap;
    }
    // With no cap given the limit is 10000, so one of the 10001 items goes.
    EXPECT_EQ(apply_history_policy(std::vector<int>(10001, 7)).size(), 10000u);
    EXPECT_EQ(items.size(), 4u);
}

// One row per file content: how many entries load and whether the load fails.
TEST(HistoryLoad, IsTolerantOfOddContent) {
    struct Case {
        std::string content;
        int entries;
        bool fails;
    };
    // Elements that are not objects are skipped and the rest still loads. An object with a member
    // that cannot be converted fails the whole file instead: in the last row even the good first
    // entry is lost. true is not accepted as a number, nor "nan" as a duration.
    const std::vector<Case> cases{
        {R"([1, "x", {"text": "a"}, null, []])", 1, false},
        {R"({"text": "a"})", 0, true},
        {R"("abc")", 0, true},
        {"[]", 0, false},
        {"42", 0, true},
        {"true", 0, true},
        {"null", 0, true},
        {"not json", 0, true},
        {"", 0, true},
        {"[{\"text\": \"\xff\xfe\"}]", 0, true},
        {R"([{"text": "a", "word_count": "abc"}])", 0, true},
        {R"([{"word_count": "3.5"}])", 0, true},
        {R"([{"word_count": true}])", 0, true},
        {R"([{"word_count": null}])", 0, true},
        {R"([{"duration_secs": [1]}])", 0, true},
        {R"([{"duration_secs": "nan"}])", 0, true},
        {R"([{"duration_secs": "long"}])", 0, true},
        {R"([{"text": 5}])", 0, true},
        {R"([{"text": "ok"}, {"word_count": "abc"}])", 0, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        write_text(dir.path() / "history.json", c.content);
        LogCapture logs;
        HistoryStore store(dir.path() / "history.json");
        store.load();
        EXPECT_EQ(store.size(), static_cast<std::size_t>(c.entries)) << c.content;
        // This looks for the message of a failed load only; skipped elements are reported with a
        // different warning.
        EXPECT_EQ(logs.contains("[WARNING] tessivo.history: Failed to load history: "), c.fails) << c.content;
        // Loading alone must not schedule a save, or merely opening the program would rewrite the
        // file.
        EXPECT_FALSE(store.save_pending());
    }
}

TEST(HistoryLoad, ConvertsNumbersAndDefaultsMembers) {
    TempDir dir;
    write_text(dir.path() / "history.json", R"([
        {"word_count": "12", "duration_secs": " 3.5 "},
        {"text": "t", "word_count": 3.9, "duration_secs": 2},
        {"word_count": -3.9, "timestamp": 5},
        {"timestamp": ""},
        {"timestamp": "garbage", "text": "g"},
        {"timestamp": "2024-05-01"}
    ])");
    // An entry without a usable timestamp gets the time of loading. The exact value cannot be
    // known, so it is bracketed by clock readings on both sides.
    const auto before = local_now();
    const auto loaded = read_history(dir.path() / "history.json");
    const auto after = local_now();
    ASSERT_EQ(loaded.size(), 6u);
    EXPECT_EQ(loaded[0].text, "");
    EXPECT_EQ(loaded[0].word_count, 12);
    EXPECT_EQ(loaded[0].duration_secs, 3.5);
    // Fractions are cut toward zero: 3.9 gives 3 and -3.9 gives -3, where rounding down would give
    // -4.
    EXPECT_EQ(loaded[1].word_count, 3);
    EXPECT_EQ(loaded[1].duration_secs, 2.0);
    EXPECT_EQ(loaded[2].word_count, -3);
    // These rows have a timestamp that is absent, a number, empty, and unreadable text, in that
    // order.
    for (int i : {0, 2, 3, 4}) {
        EXPECT_GE(loaded[i].timestamp, before) << i;
        EXPECT_LE(loaded[i].timestamp, after) << i;
    }
    EXPECT_EQ(loaded[5].timestamp, at(2024, 5, 1, 0, 0, 0));
}

// The 7 is skipped without using up the cap, so a cap of 2 yields a and b and never looks at the
// bad word count. A cap of 3 reaches it and the whole read throws.
TEST(HistoryLoad, CapsBeforeConverting) {
    TempDir dir;
    write_text(dir.path() / "history.json", R"([{"text": "a"}, 7, {"text": "b"}, {"word_count": "bad"}])");
    EXPECT_EQ(read_history(dir.path() / "history.json", 2).size(), 2u);
    EXPECT_THROW(read_history(dir.path() / "history.json", 3), Error);
}

TEST(HistoryStoreTest, RetentionCapOnAddAndOnSave) {
    StoreFixture f;
    // Set after the store was opened: the store asks for the cap at each use instead of
    // remembering it.
    f.cap = 3;
    for (auto text : {"one", "two", "three", "four"}) {
        f.store->add(text);
    }
    f.store->add("five");
    auto texts = [&] {
        std::vector<std::string> out;
        for (const auto& e : f.store->entries()) {
            out.push_back(e.text);
        }
        return out;
    };
    EXPECT_EQ(texts(), (std::vector<std::string>{"five", "four", "three"}));

    // A lowered cap shrinks the list when the save runs.
    f.cap = 2;
    f.fire();
    EXPECT_EQ(texts(), (std::vector<std::string>{"five", "four"}));
    // Read with cap 0, which means no limit, so the count is what the file really holds.
    EXPECT_EQ(read_history(f.path, 0).size(), 2u);

    f.cap = 0; // no cap
    for (int i = 0; i < 20; ++i) {
        f.store->add("more");
    }
    // The 2 entries left plus 20 new ones, with nothing dropped.
    EXPECT_EQ(f.store->size(), 22u);
}

TEST(HistoryStoreTest, TenAddsGiveOneWriteAfterTheLast) {
    StoreFixture f;
    for (int i = 0; i < 10; ++i) {
        f.store->add("entry " + std::to_string(i), i, 0.5);
        EXPECT_EQ(f.timer->starts, i + 1);
        EXPECT_EQ(f.timer->cancels, i + 1); // each add replaces the pending save
        EXPECT_EQ(f.timer->last_delay, chr::milliseconds{2000});
        EXPECT_FALSE(fs::exists(f.path));
    }
    LogCapture logs;
    // The message about a good save is logged at debug level, so the level is lowered for this one
    // save and put back afterwards.
    logging::set_level(spdlog::level::debug);
    f.fire();
    logging::set_level(spdlog::level::info);
    EXPECT_TRUE(logs.contains("[DEBUG] tessivo.history: History saved (10 entries)"));
    const auto saved = read_history(f.path);
    ASSERT_EQ(saved.size(), 10u);
    EXPECT_EQ(saved.front().text, "entry 9");
    // The comparison covers the timestamps too, so microseconds must survive the trip through the
    // file.
    EXPECT_EQ(saved, f.store->entries());
    EXPECT_FALSE(f.store->save_pending());
}

TEST(HistoryStoreTest, BlankTextChangesNothing) {
    StoreFixture f;
    for (auto text : {"", "   ", "\t\n "}) {
        EXPECT_FALSE(f.store->add(text));
    }
    EXPECT_EQ(f.store->size(), 0u);
    // Blank text is refused before the timer is touched, so it does not cause a write either.
    EXPECT_EQ(f.timer->starts, 0);
    EXPECT_TRUE(f.store->add(" x "));
    // Spaces matter only for the blank check; accepted text is stored untrimmed.
    EXPECT_EQ(f.store->entries()[0].text, " x ");
}

TEST(HistoryStoreTest, RemoveDropsTheFirstEqualEntry) {
    StoreFixture f;
    f.store->add("a");
    f.store->add("b");
    const auto entries = f.store->entries();
    // With the newest in front, index 1 is "a", the entry added first.
    EXPECT_TRUE(f.store->remove(entries[1]));
    EXPECT_FALSE(f.store->remove(entries[1]));
    EXPECT_EQ(f.store->size(), 1u);
    EXPECT_EQ(f.store->entries()[0].text, "b");
    // Two adds and two removes: the remove that found nothing is counted as well.
    EXPECT_EQ(f.timer->starts, 4);
}

TEST(HistoryStoreTest, UnreadableFileIsKeptAsBackupBeforeTheFirstSave) {
    StoreFixture f;
    write_text(f.path, "{broken");
    LogCapture logs;
    // The store opened by the fixture has nothing pending, so closing it here does not write over
    // the broken file.
    f.reopen();
    EXPECT_TRUE(logs.contains("Failed to load history: "));
    EXPECT_EQ(f.store->size(), 0u);
    EXPECT_EQ(f.timer->starts, 0); // nothing written until the next change
    EXPECT_EQ(read_file(f.path), "{broken");

    f.store->add("new");
    f.fire();
    // The backup is made at the first save, not at load, and holds the old bytes unchanged.
    EXPECT_EQ(read_file(fs::path(f.path.string() + ".bak")), "{broken");
    EXPECT_EQ(read_history(f.path).size(), 1u);

    // Only once: the next save does not replace the backup with good content.
    f.store->add("newer");
    f.fire();
    EXPECT_EQ(read_file(fs::path(f.path.string() + ".bak")), "{broken");
}

TEST(HistoryStoreTest, PendingSaveIsWrittenAtExitAndByFlush) {
    StoreFixture f;
    f.store->add("flushed");
    // flush writes at once and also takes back the pending timer callback, so the same list is not
    // written a second time.
    f.store->flush();
    EXPECT_EQ(read_history(f.path).size(), 1u);
    EXPECT_FALSE(f.timer->pending);

    f.store->add("at exit");
    // Destroying the store writes what is still pending; otherwise a dictation made just before
    // exit would be lost.
    f.store.reset(); // the timer never fired
    const auto saved = read_history(f.path);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].text, "at exit");
}

TEST(HistoryStoreTest, FailedWriteWarnsAndKeepsTheList) {
    TempDir dir;
    write_text(dir.path() / "not-a-dir", "x");
    auto timer = std::make_unique<ManualTimer>();
    auto log = timer->log;
    // The parent of the path is a plain file, so the folder cannot be created. Unlike a folder
    // with its permissions removed, this also fails for a privileged user.
    HistoryStore store(dir.path() / "not-a-dir" / "history.json", {}, std::move(timer));
    store.load();
    store.add("kept");
    LogCapture logs;
    auto callback = std::move(log->pending);
    callback();
    EXPECT_TRUE(logs.contains("[WARNING] tessivo.history: Failed to save history: "));
    EXPECT_EQ(store.size(), 1u);
    // The failed save still counts as pending, so the entry is not taken for stored.
    EXPECT_TRUE(store.save_pending());
}

TEST(HistoryStoreTest, RealTimerWritesOnceTwoSecondsAfterTheLastAdd) {
    TempDir dir;
    const auto path = dir.path() / "history.json";
    LogCapture logs;
    logging::set_level(spdlog::level::debug);
    {
        // No timer is passed, so the store uses its real one.
        HistoryStore store(path);
        store.load();
        auto last = chr::steady_clock::now();
        for (int i = 0; i < 10; ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(chr::milliseconds{50});
            }
            last = chr::steady_clock::now(); // a timer never fires early, so the write comes 2 s after this
            store.add("entry " + std::to_string(i));
        }
        // The wait ends as soon as the file appears; the 20 seconds are only a limit for a slow
        // machine.
        while (!fs::exists(path) && chr::steady_clock::now() - last < chr::seconds{20}) {
            std::this_thread::sleep_for(chr::milliseconds{10});
        }
        const auto waited = chr::steady_clock::now() - last;
        EXPECT_GE(waited, chr::milliseconds{2000});
        EXPECT_EQ(read_history(path).size(), 10u);
        EXPECT_FALSE(store.save_pending());
    }
    logging::set_level(spdlog::level::info);
    // Counted after the inner block has destroyed the store, so an extra write on destruction
    // would show up here as a second message.
    EXPECT_EQ(logs.count("History saved (10 entries)"), 1u);
}

// Anything that is not what this program writes is kept as history.json.bak
// before the first save replaces it, with one warning that gives the place and
// kind of the fault but never the dictated text.
TEST(HistoryStoreTest, FilesOfTheWrongShapeAreKeptAsBackupWithOneWarning) {
    struct Case {
        std::string content;
        std::size_t entries;
    };
    // The same phrase is placed where different checks meet it: outside an array, among good
    // entries, as a member of the wrong type, and in text that breaks off. The row with 100000
    // nested brackets must end as an ordinary failed load and not exhaust the stack.
    const std::vector<Case> cases{
        {R"({"text": "my bank PIN is 4711"})", 0},
        {R"("my bank PIN is 4711")", 0},
        {R"([{"text": "kept"}, "my bank PIN is 4711", 5, {"text": "also kept"}])", 2},
        {R"([{"text": {"dictated": "my bank PIN is 4711"}}])", 0},
        {R"([{"text": "a", "word_count": "my bank PIN is 4711"}])", 0},
        {std::string(100000, '[') + "\"my bank PIN is 4711\"" + std::string(100000, ']'), 0},
        {"[{\"text\": \"my bank PIN is 4711", 0},
    };
    for (const auto& c : cases) {
        // Shortened, because one of the rows is more than 200000 characters long.
        SCOPED_TRACE(c.content.substr(0, 60));
        StoreFixture f;
        write_text(f.path, c.content);
        LogCapture logs;
        f.reopen();
        EXPECT_EQ(f.store->size(), c.entries);
        // Counts any history warning, so skipped elements and a failed load must each come to
        // exactly one line, not one per element.
        EXPECT_EQ(logs.count("[WARNING] tessivo.history: "), 1u) << logs.text();
        EXPECT_EQ(logs.text().find("4711"), std::string::npos) << logs.text();
        // A bound on the length catches a message that quotes a large part of the file, even where
        // the phrase itself is missing.
        EXPECT_LT(logs.text().size(), 600u) << logs.text();
        f.store->add("new");
        f.fire();
        // The row with two good entries is backed up as well: the next save writes only what was
        // loaded, so the skipped elements would otherwise be gone.
        EXPECT_EQ(read_file(fs::path(f.path.string() + ".bak")), c.content);
        EXPECT_EQ(read_history(f.path).size(), c.entries + 1);
    }
}

// Only the capped newest entries are held while a large file loads.
TEST(HistoryStoreTest, LargeFileLoadsUpToTheCap) {
    StoreFixture f;
    std::vector<TranscriptEntry> many;
    for (int i = 0; i < 30000; ++i) {
        many.push_back({"transcript number " + std::to_string(i) + std::string(200, 'x'), local_now(), 3, 1.0});
    }
    write_file_atomically(f.path, dump_history(many));
    // The cap has to be lowered before reopening, because the load reads it.
    f.cap = 100;
    f.reopen();
    ASSERT_EQ(f.store->size(), 100u);
    // Position decides what is newest: entries 0 to 99 from the front of the file are kept, so the
    // last one is many[99].
    EXPECT_EQ(f.store->entries().back().text, many[99].text);
}

TEST(HistoryStoreTest, TemporariesOfAKilledSaveAreRemovedAtLoad) {
    StoreFixture f;
    // A good save comes first, so that the cleanup is also shown to leave the real history file
    // alone.
    f.store->add("saved");
    f.fire();
    const fs::path stale = f.path.string() + ".tmp.999999999.3"; // no such process
    write_text(stale, std::string(100000, 'x'));
    LogCapture logs;
    f.reopen();
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(f.store->size(), 1u);
    EXPECT_TRUE(logs.contains("Removed 1 unfinished history save(s)")) << logs.text();
}

// When the folder cannot be written, the owner is told once, the transcripts
// stay in memory, and the save is tried again until it works.
TEST(HistoryStoreTest, FailedSaveIsReportedOnceKeptAndRetried) {
    TempDir dir;
    const fs::path blocked = dir.path() / "data";
    write_text(blocked, "a file where the folder belongs");
    auto timer = std::make_unique<ManualTimer>();
    auto log = timer->log;
    HistoryStore store(blocked / "history.json", {}, std::move(timer));
    std::vector<std::string> told;
    store.on_save_failed = [&](const std::string& reason) { told.push_back(reason); };
    store.load();
    store.add("first");
    LogCapture logs;
    // The callback is cleared before it runs for the same reason as in the fixture: the failing
    // save puts its retry into the same place.
    auto run = [&] {
        ASSERT_TRUE(log->pending);
        auto callback = std::move(log->pending);
        log->pending = nullptr;
        callback();
    };
    run();
    ASSERT_EQ(told.size(), 1u);
    // The reason handed to the owner names the path, so a message built from it can tell the user
    // where the problem lies.
    EXPECT_NE(told[0].find(blocked.string()), std::string::npos) << told[0];
    EXPECT_EQ(log->last_delay, HistoryStore::RETRY_DELAY);
    // A new entry during the outage replaces the waiting retry with an ordinary delayed save,
    // which then fails in turn.
    store.add("second");
    run();
    run(); // the retry fails again: no second report
    EXPECT_EQ(told.size(), 1u);
    EXPECT_EQ(store.size(), 2u);
    EXPECT_TRUE(store.save_pending());

    // With the plain file gone the save can create the folder, and both entries kept in memory
    // reach the disk.
    fs::remove(blocked); // the user makes room
    run();
    EXPECT_FALSE(store.save_pending());
    EXPECT_EQ(read_history(blocked / "history.json").size(), 2u);
    EXPECT_TRUE(logs.contains("History saved again")) << logs.text();
    EXPECT_FALSE(log->pending) << "no retry after a good save";
}

} // namespace
} // namespace tessivo

namespace tessivo {
namespace {

// About 10 kB of dictated words.
std::string long_dictation() {
    // Whole phrases of 67 characters are added until 10000 is reached: 150 of them, 10050
    // characters.
    std::string text;
    while (text.size() < 10000) {
        text += "please move the meeting to Thursday and send the notes to everyone ";
    }
    return text;
}

// A history of 30 MB, made once: the store takes a good part of a second to
// read it, thousands of times what the test needs to act meanwhile.
constexpr int LONG_HISTORY_ENTRIES = 3000;
const std::vector<TranscriptEntry>& long_history() {
    // A function-local static is built on the first call only, so later cases compare against the
    // same entries at no further cost. The index goes into the microseconds, which gives each
    // entry its own timestamp and makes a swapped or repeated one visible.
    static const std::vector<TranscriptEntry> entries = [] {
        std::vector<TranscriptEntry> out;
        for (int i = 0; i < LONG_HISTORY_ENTRIES; ++i) {
            out.push_back(
                {"old transcript " + std::to_string(i) + " " + long_dictation(), at(2025, 3, 1, 9, 0, 0, i), 2, 1.5});
        }
        return out;
    }();
    return entries;
}

// The history is read on a thread of its own while the program already takes
// dictations: whatever happens meanwhile, the file ends with the new entries
// in front of the old ones, each once, and it is never written before the old
// ones are in (that write would replace the user's history with the few new
// entries). A file that cannot be used still gives one warning and a .bak.
TEST(HistoryStoreTest, BackgroundLoadKeepsWhatHappensMeanwhile) {
    const std::string good = dump_history(long_history());
    ASSERT_GT(good.size(), 30'000'000u);
    // Cut in the middle, the JSON never closes its array, so the reader has to work through a long
    // text before it can tell that the file is unusable.
    const std::string broken = good.substr(0, good.size() / 2);
    enum class During { add_and_save, add_and_quit, clear };
    struct Case {
        const char* name;
        // A reference, so that the rows do not copy 30 MB each; good and broken are declared
        // before the list and outlive it.
        const std::string& content;
        During during;
        // Newest first, in the order expected in the file.
        std::vector<std::string> added;
        // The cap equals the length of the old history, so each new entry pushes out one old one:
        // 3000 - 2 = 2998 and 3000 - 1 = 2999.
        std::size_t old_kept; // the file's newest entries still in it at the end
        bool backup;
    };
    const std::vector<Case> cases{
        {"dictations, then the timer fires", good, During::add_and_save, {"second", "first"}, 2998, false},
        {"dictation, then quit", good, During::add_and_quit, {"first"}, 2999, false},
        {"History tab emptied", good, During::clear, {}, 0, false},
        {"broken file", broken, During::add_and_save, {"second", "first"}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path() / "history.json";
        write_file_atomically(path, c.content);
        auto timer = std::make_unique<ManualTimer>();
        auto log = timer->log;
        auto store = std::make_unique<HistoryStore>(
            path, [] { return std::int64_t{LONG_HISTORY_ENTRIES}; }, std::move(timer));
        LogCapture logs;
        std::promise<void> loaded;
        // The callback completes the promise, which gives the test a point to wait for without
        // polling.
        store->load_in_background([&] { loaded.set_value(); });

        if (c.during == During::clear) {
            store->add("dictated, then cleared");
            // Clearing must reach further than the list in memory: the entries still being read
            // have to be dropped when they arrive, so old_kept is 0 for this row.
            store->clear();
        } else {
            // Walked from the back, because the list names the newest first and the oldest has to
            // be added first.
            for (auto it = c.added.rbegin(); it != c.added.rend(); ++it) {
                store->add(*it);
            }
        }
        // Checked after the changes were made: if the store is still loading now, they really did
        // happen during the load. A failure here means the file was too short for the machine, not
        // that the store is wrong.
        ASSERT_TRUE(store->loading()) << "the file was read before the test could act";
        // Until the load ends, the size counts only what was added meanwhile.
        EXPECT_EQ(store->size(), c.during == During::clear ? 0u : c.added.size());
        if (c.during == During::add_and_quit) {
            store.reset(); // waits for the load, then writes
        } else {
            ASSERT_TRUE(log->pending);
            auto save = std::move(log->pending);
            log->pending = nullptr;
            save(); // due while the file is still being read: held back
            // An unchanged size shows that the save that came due did not replace the history with
            // the few new entries.
            EXPECT_EQ(fs::file_size(path), c.content.size());
            EXPECT_TRUE(store->save_pending());
            loaded.get_future().wait();
            // By the time the callback is called the store must already count as loaded, so its
            // receiver can use the full list.
            EXPECT_FALSE(store->loading());
            ASSERT_TRUE(log->pending) << "the held-back save is due again";
            // Firing the rescheduled save by hand now writes the merged list.
            save = std::move(log->pending);
            log->pending = nullptr;
            save();
            EXPECT_FALSE(store->save_pending());
        }

        const auto saved = read_history(path);
        ASSERT_EQ(saved.size(), c.added.size() + c.old_kept);
        for (std::size_t i = 0; i < c.added.size(); ++i) {
            EXPECT_EQ(saved[i].text, c.added[i]);
        }
        for (std::size_t i = 0; i < c.old_kept; ++i) {
            // ASSERT stops at the first difference; a list shifted by one would otherwise print
            // thousands of 10 kB entries.
            ASSERT_EQ(saved[c.added.size() + i], long_history()[i]) << "entry " << i;
        }
        // In the case that quits, the store is already gone and only the file can be checked.
        if (store) {
            EXPECT_EQ(store->entries(), saved);
        }
        EXPECT_EQ(logs.count("[WARNING] tessivo.history: "), c.backup ? 1u : 0u) << logs.text();
        const fs::path backup = path.string() + ".bak";
        EXPECT_EQ(fs::exists(backup), c.backup);
        if (c.backup) {
            // For the broken file the size stands in for the content, which avoids reading and
            // comparing some 15 MB.
            EXPECT_EQ(fs::file_size(backup), c.content.size());
        }
    }
}

} // namespace
} // namespace tessivo
