// A disk that fills up while a store is saved: the file keeps its old content
// whole (never a truncated file), no temporary is left beside it, the failure
// is reported, and the next save after the user made room writes the new
// content. A small tmpfs of its own stands in for the full disk.
#include "core/config.h"
#include "core/dictionary.h"
#include "core/file_io.h"
#include "core/history_store.h"
#include "core/stats.h"
#include "support/log_capture.h"
#include "support/small_disk.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace fs = std::filesystem;
using namespace tessivo;

namespace {

// Counts entries whose name contains ".tmp.", the mark of a save's temporary, such as
// history.json.tmp.812.0.
std::size_t temporaries(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        n += entry.path().filename().string().find(".tmp.") != std::string::npos ? 1 : 0;
    }
    return n;
}

// One store: how to save version v of its content, which version its file
// holds (-1: neither or unreadable), and the failure its save logs.
struct Store {
    std::string name;
    std::function<fs::path()> path;
    std::function<void(int version)> save;
    std::function<int()> version;
    std::string failure;
};

// Builds 5000 pairs whose keys are the same in both versions and whose values differ, so a file
// mixing old and new entries equals neither.
Dictionary corrections(int version) {
    Dictionary c;
    for (int i = 0; i < 5000; ++i) {
        c.set("wrong" + std::to_string(i), "right" + std::to_string(version));
    }
    return c;
}

std::vector<Store> stores(const std::shared_ptr<HistoryStore>& history) {
    const auto history_text = [](int v, int i) {
        return "version " + std::to_string(v) + " transcript " + std::to_string(i) + " " + std::string(300, 'x');
    };
    return {
        {"history", [] { return history_path(); },
         [history, history_text](int v) {
             history->clear();
             for (int i = 0; i < 1000; ++i) {
                 history->add(history_text(v, i));
             }
             // The caller reads the file right after this, so the write has to be done before
             // returning.
             history->flush();
         },
         [history_text] {
             // Reads the file, not the store in memory: after a failed save the store already
             // holds version 2 while the file must still hold version 1. Entries come back newest
             // first, so the first one is text 999 and the last is text 0.
             const auto entries = read_history(history_path());
             for (int v : {1, 2}) {
                 if (entries.size() == 1000 && entries.front().text == history_text(v, 999) &&
                     entries.back().text == history_text(v, 0)) {
                     return v;
                 }
             }
             return -1;
         },
         "[WARNING] tessivo.history: Failed to save history: "},
        {"config", [] { return config_path(); },
         [](int v) {
             Config c;
             c.hotkey = "ctrl+alt+" + std::to_string(v);
             // Makes the file about 200 kB: version 1 is 200000 times 'b', version 2 as many 'c'.
             // The loaded config has to match in this and in the hotkey to count as a version.
             c.terminal_project_id = std::string(200000, static_cast<char>('a' + v));
             save_config(c);
         },
         [] {
             const Config c = load_config();
             for (int v : {1, 2}) {
                 if (c.hotkey == "ctrl+alt+" + std::to_string(v) &&
                     c.terminal_project_id == std::string(200000, static_cast<char>('a' + v))) {
                     return v;
                 }
             }
             return -1;
         },
         "[WARNING] tessivo.config: Failed to save config: "},
        {"dictionary", [] { return dictionary::dictionary_path(); }, [](int v) { dictionary::save(corrections(v)); },
         [] {
             const Dictionary c = dictionary::load();
             return c == corrections(1) ? 1 : (c == corrections(2) ? 2 : -1);
         },
         "[WARNING] tessivo.dictionary: Failed to save dictionary: "},
        {"statistics", [] { return stats::stats_path(); },
         [](int v) {
             Stats s;
             s.total_transcriptions = 1000 + v;
             s.total_words = 50000 + v;
             stats::save(s);
         },
         [] {
             const Stats s = stats::load();
             // Totals of 1001 and 50001 give version 1; 1001 with 50002 would give -1, as would
             // totals of zero.
             const auto v = s.total_transcriptions - 1000;
             return (v == 1 || v == 2) && s.total_words == 50000 + v ? static_cast<int>(v) : -1;
         },
         "[WARNING] tessivo.stats: Failed to save stats: "},
    };
}

} // namespace

TEST(DiskFull, SavesKeepTheOldFileWholeAndWorkAgainOnceThereIsRoom) {
    test::TempHome home;
    test::SmallDisk disk(8 << 20);
    if (!disk.mounted()) {
        GTEST_SKIP() << disk.why_not();
    }
    // The variables must point at the small disk before history_path() is evaluated for the store
    // below; a path taken earlier would lie in the temporary home, outside the disk being filled.
    test::ScopedEnv config_home("XDG_CONFIG_HOME", (disk.path() / "config").string());
    test::ScopedEnv data_home("XDG_DATA_HOME", (disk.path() / "data").string());
    test::ScopedEnv no_env_key("GROQ_API_KEY", std::nullopt);
    auto history = std::make_shared<HistoryStore>(history_path());
    std::vector<std::string> told;
    history->on_save_failed = [&](const std::string& reason) { told.push_back(reason); };

    for (const Store& store : stores(history)) {
        // No room at all, and room for part of the new file only.
        for (const bool part : {false, true}) {
            SCOPED_TRACE(store.name + (part ? ", room for part of it" : ", no room"));
            told.clear();
            // Each round starts from a complete version 1 on disk; the second round overwrites the
            // version 2 that the first one left.
            store.save(1);
            ASSERT_EQ(store.version(), 1);
            const fs::path path = store.path();
            const std::string before = read_file(path);
            // Versions 1 and 2 are nearly the same size, so half the old size lets the new
            // temporary start and run out of room partway, while 0 stops it at the outset.
            disk.fill(part ? before.size() / 2 : 0);

            // Opened after the good save, so only the failing one can put lines here.
            test::LogCapture logs;
            store.save(2);
            EXPECT_TRUE(logs.contains(store.failure)) << logs.text();
            EXPECT_NE(logs.text().find("No space left on device"), std::string::npos) << logs.text();
            EXPECT_EQ(read_file(path), before);
            EXPECT_EQ(temporaries(path.parent_path()), 0u);
            if (store.name == "history") {
                // The list was cleared at the start of the round, so one entry means that the 1000
                // adds and the flush led to a single report.
                ASSERT_EQ(told.size(), 1u);
                EXPECT_NE(told[0].find("No space left on device"), std::string::npos) << told[0];
                EXPECT_TRUE(history->save_pending()); // kept and retried
            }

            disk.make_room();
            // The same history store object is used again, which shows that a failed save does not
            // leave it stuck.
            store.save(2);
            EXPECT_EQ(store.version(), 2);
            EXPECT_EQ(temporaries(path.parent_path()), 0u);
            if (store.name == "history") {
                EXPECT_FALSE(history->save_pending());
            }
        }
    }
}
