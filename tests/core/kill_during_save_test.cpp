// A process killed with SIGKILL at any moment of a save leaves each store
// loadable with its old or its new content, and the next load clears what the
// killed save left behind.
#include "core/config.h"
#include "core/dictionary.h"
#include "core/history_store.h"
#include "core/user_paths.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>

namespace fs = std::filesystem;
using namespace tessivo;

namespace {

// Saves version 1, 2, 1, 2, ... for ever; returns only in the parent.
void kill_while_saving(const std::function<void(int version)>& save, std::mt19937& rng) {
    // The child inherits the parent's memory as it is here, so data built before the call costs
    // the child no time.
    const pid_t child = fork();
    if (child == 0) {
        for (int i = 0;; ++i) {
            // Alternates 1 and 2; version 0 is only ever the content stored before the first kill.
            save(1 + i % 2);
        }
    }
    // Waits 20 to 219 ms. The generator belongs to the caller and advances in the parent, so each
    // round gets its own delay, and the fixed seeds repeat the same delays in every run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Fails if the child exited by itself instead of dying from a signal. A failed ASSERT leaves
    // only this helper, so the caller's checks still run.
    ASSERT_TRUE(WIFSIGNALED(status));
}

// Counts the names in the folder that contain ".tmp." at any position; subfolders are not
// searched.
std::size_t leftovers(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        n += entry.path().filename().string().find(".tmp.") != std::string::npos ? 1 : 0;
    }
    return n;
}

constexpr int KILLS = 12;

} // namespace

TEST(KillDuringSave, HistoryKeepsTheOldOrTheNewList) {
    test::TempHome home;
    const fs::path path = history_path();
    const auto version_text = [](int v) { return "version " + std::to_string(v); };
    {
        HistoryStore store(path);
        // About a megabyte of text makes each save long enough for a kill to land inside it.
        for (int i = 0; i < 10000; ++i) {
            store.add(version_text(0) + std::string(100, 'x'));
        }
        // The newest entry must be exactly "version 0": the check below compares the whole front
        // text, and the bulk entries end in a run of x.
        store.add(version_text(0));
        store.flush();
    }
    std::mt19937 rng(7);
    for (int kill = 0; kill < KILLS; ++kill) {
        kill_while_saving(
            [&](int v) {
                // The parent never runs this lambda, so its statics are still unset at each fork,
                // and every new child loads the file that the previous kill left.
                static HistoryStore store(path); // in the child: loads once, then saves again and again
                static bool loaded = (store.load(), true);
                (void)loaded;
                store.add(version_text(v));
                store.flush();
            },
            rng);
        test::LogCapture logs;
        HistoryStore store(path);
        store.load();
        EXPECT_FALSE(logs.contains("[WARNING]")) << logs.text();
        ASSERT_GT(store.size(), 0u);
        const std::string first = store.entries().front().text;
        EXPECT_TRUE(first == version_text(0) || first == version_text(1) || first == version_text(2)) << first;
        // Counted after load(), because it is the load that has to remove what the killed save
        // left.
        EXPECT_EQ(leftovers(path.parent_path()), 0u);
    }
}

// All 50000 values carry the version number, so a file mixing two saves would equal none of the
// three mappings.
TEST(KillDuringSave, DictionaryKeepsTheOldOrTheNewMapping) {
    test::TempHome home;
    const auto version = [](int v) {
        Dictionary c;
        for (int i = 0; i < 50000; ++i) {
            c.set("wrong" + std::to_string(i), "right" + std::to_string(v));
        }
        return c;
    };
    // Built before any fork, so that the child spends its time saving and not filling mappings.
    const Dictionary v0 = version(0), v1 = version(1), v2 = version(2);
    dictionary::save(v0);
    std::mt19937 rng(11);
    for (int kill = 0; kill < KILLS; ++kill) {
        kill_while_saving([&](int v) { dictionary::save(v == 1 ? v1 : v2); }, rng);
        test::LogCapture logs;
        const Dictionary loaded = dictionary::load();
        EXPECT_FALSE(logs.contains("[WARNING]")) << logs.text();
        EXPECT_TRUE(loaded == v0 || loaded == v1 || loaded == v2) << loaded.size();
        EXPECT_EQ(leftovers(dictionary::dictionary_path().parent_path()), 0u);
    }
}

TEST(KillDuringSave, ConfigKeepsTheOldOrTheNewSettings) {
    test::TempHome home;
    test::ScopedEnv no_env_key("GROQ_API_KEY", std::nullopt);
    const auto version = [](int v) {
        Config c;
        c.hotkey = "ctrl+alt+" + std::to_string(v);
        c.terminal_project_id = std::string(200000, static_cast<char>('a' + v)); // a save that takes a while
        return c;
    };
    save_config(version(0));
    std::mt19937 rng(13);
    for (int kill = 0; kill < KILLS; ++kill) {
        kill_while_saving([&](int v) { save_config(version(v)); }, rng);
        test::LogCapture logs;
        const Config loaded = load_config();
        // Looks for the load failure alone, so other warnings do not fail this test, unlike in the
        // two above.
        EXPECT_FALSE(logs.contains("Failed to load config")) << logs.text();
        EXPECT_TRUE(loaded.hotkey == "ctrl+alt+0" || loaded.hotkey == "ctrl+alt+1" || loaded.hotkey == "ctrl+alt+2")
            << loaded.hotkey;
        // All versions have a field of this length, so a shortened value shows up whichever
        // version was loaded.
        EXPECT_EQ(loaded.terminal_project_id.size(), 200000u);
        EXPECT_EQ(leftovers(config_path().parent_path()), 0u);
    }
}
