// Store files an attacker or an accident could leave: nested far too deep,
// broken around a secret, huge. Each load must come back at once with
// defaults (or all of the content), one warning that names where and what the
// fault is but never the content, and the file kept as .bak at the next save.
#include "core/dictionary.h"
#include "core/errors.h"
#include "core/file_io.h"
#include "core/json_file.h"
#include "core/stats.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <functional>

namespace fs = std::filesystem;
using namespace tessivo;

namespace {

std::string nested(int levels, const std::string& inner) {
    return std::string(static_cast<size_t>(levels), '[') + inner + std::string(static_cast<size_t>(levels), ']');
}

struct Store {
    const char* name;
    std::function<fs::path()> path;
    std::function<bool()> load_gives_defaults;
    std::function<void()> save_something;
    const char* warning;
};

std::vector<Store> stores() {
    return {
        {"dictionary", dictionary::dictionary_path, [] { return dictionary::load().empty(); },
         [] {
             dictionary::save({{"new", "pair"}});
         },
         "[WARNING] tessivo.dictionary: Failed to load dictionary: "},
        {"stats", stats::stats_path, [] { return stats::load().total_transcriptions == 0; },
         [] { stats::save(Stats{}); }, "[WARNING] tessivo.stats: Failed to load stats ("},
    };
}

} // namespace

TEST(HostileStore, BrokenFilesGiveDefaultsOneWarningWithoutContentAndABackup) {
    const std::vector<std::pair<const char*, std::string>> contents = {
        {"100 000 levels deep", nested(100000, "\"my bank PIN is 4711\"")},
        {"an object 100 000 levels deep", "{\"a\": " + nested(99999, "{\"my bank PIN is 4711\": 1}") + "}"},
        {"65 levels deep", nested(65, "\"my bank PIN is 4711\"")},
        {"broken after a secret", R"({"dictated": "my bank PIN is 4711", )"},
        {"a string that never ends", R"({"dictated": "my bank PIN is 4711)"},
        {"a control character", "{\"dictated\": \"my bank PIN is 4711\x01\"}"},
    };
    for (const auto& store : stores()) {
        for (const auto& [what, content] : contents) {
            SCOPED_TRACE(std::string(store.name) + ": " + what);
            test::TempHome home;
            fs::create_directories(store.path().parent_path());
            write_file_atomically(store.path(), content);
            test::LogCapture logs;
            EXPECT_TRUE(store.load_gives_defaults());
            EXPECT_EQ(logs.count(store.warning), 1u) << logs.text();
            EXPECT_EQ(logs.text().find("4711"), std::string::npos) << logs.text();
            EXPECT_TRUE(logs.contains("byte") || logs.contains("line 1, column")) << logs.text();
            EXPECT_LT(logs.text().size(), 1000u);
            store.save_something();
            EXPECT_EQ(read_file(store.path().string() + ".bak"), content);
        }
    }
}

TEST(HostileStore, DepthUpToTheLimitIsAccepted) {
    EXPECT_NO_THROW(json_file::parse(nested(json_file::MAX_DEPTH, "1")));
    EXPECT_THROW(json_file::parse(nested(json_file::MAX_DEPTH + 1, "1")), Error);
    // Brackets inside strings are text, not nesting.
    const auto doc = json_file::parse("{\"a\": \"" + std::string(1000, '[') + "\\\"\"}");
    EXPECT_EQ(doc["a"].get<std::string>(), std::string(1000, '[') + "\"");
}

TEST(HostileStore, AKeyGivenTwiceKeepsItsPlaceAndTheLastValue) {
    const auto doc = json_file::parse(R"({"b": 1, "a": 2, "b": 3})");
    EXPECT_EQ(doc.dump(), R"({"b":3,"a":2})");
    test::TempHome home;
    fs::create_directories(dictionary::dictionary_path().parent_path());
    write_file_atomically(dictionary::dictionary_path(), R"({"teh": "the", "adn": "and", "teh": "THE"})");
    EXPECT_EQ(dictionary::load(), (Dictionary{{"teh", "THE"}, {"adn", "and"}}));
}

// A linear duplicate search per entry made 100 000 corrections take half a
// minute; loading and saving them must stay linear (ctest's time-out is the
// guard: the quadratic version runs for minutes under the sanitizers).
TEST(HostileStore, HundredThousandCorrectionsLoadAndSaveWhole) {
    test::TempHome home;
    Dictionary many;
    for (int i = 0; i < 100000; ++i) {
        many.set("wrong" + std::to_string(i), "right" + std::to_string(i));
    }
    many.set("wrong5", "changed");
    ASSERT_EQ(many.size(), 100000u);
    dictionary::save(many);
    const Dictionary loaded = dictionary::load();
    EXPECT_EQ(loaded, many);
    ASSERT_NE(loaded.find("wrong99999"), nullptr);
    EXPECT_EQ(*loaded.find("wrong5"), "changed");
    Dictionary edited = loaded;
    EXPECT_TRUE(edited.erase("wrong0"));
    EXPECT_EQ(*edited.find("wrong99999"), "right99999");
    EXPECT_EQ(edited.pairs().front().first, "wrong1");
}
