// Configuration against the real Secret Service (a private gnome-keyring).
#include "core/config.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

namespace fs = std::filesystem;
using namespace tessivo;
using json = nlohmann::ordered_json;

namespace {

// config.json as versions before the cleanup providers wrote it.
const std::string OLD_DEFAULT_FILE = R"({
  "hotkey": "ctrl+shift+space",
  "mode": "toggle",
  "model_size": "base",
  "language": "en",
  "translate_to_english": false,
  "translate_target_language": "",
  "device": "auto",
  "gpu_accel_enabled": false,
  "microphone_device_id": null,
  "microphone_device_name": "",
  "cleanup_enabled": false,
  "widget_position": [
    50,
    50
  ],
  "widget_opacity": 1.0,
  "theme_mode": "dark",
  "accent_color": "#a855f7",
  "always_on_top": true,
  "auto_inject": true,
  "demo_mode": false,
  "history_max_entries": 10000,
  "dismissed_update_version": "",
  "terminal_integration_enabled": false,
  "terminal_integration_mode": "ingest_only",
  "terminal_project_id": "",
  "terminal_requested_profile": "default",
  "sentry_enabled": false
})";

// The keys added since, after all the older ones.
const std::string NEW_KEYS = R"(,
  "cleanup_provider": "groq",
  "cleanup_base_url": "",
  "cleanup_model": "",
  "cleanup_prompt": "",
  "translation_prompt": "",
  "local_timeout_secs": 60
})";

// Cuts the last two characters, the newline and the closing brace, so that NEW_KEYS can go on with
// its leading comma and bring its own ending. An edit to the end of either literal has to keep
// that fit.
const std::string DEFAULT_FILE = OLD_DEFAULT_FILE.substr(0, OLD_DEFAULT_FILE.size() - 2) + NEW_KEYS;

// What the Secret Service holds, asked through its own command-line client.
std::optional<std::string> keyring_entry(const std::string& account = "groq_api_key") {
    auto r = test::run_process({"secret-tool", "lookup", "application", "tessivo", "account", account});
    // A lookup that fails for another reason than a missing entry also ends up as nullopt.
    if (r.exit_status != 0) {
        return std::nullopt;
    }
    return r.out;
}

void write_config(const std::string& content) {
    fs::create_directories(config_path().parent_path());
    write_file_atomically(config_path(), content);
}

// Gives each test a temporary home, no key in the environment, and a keyring without a Groq entry.
// The keyring is shared between tests, unlike the home, which is why SetUp has to clean it.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a session bus no store can be reached, and a failed ASSERT here keeps the test
        // body from running.
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
        Config empty;
        save_config(empty); // no entry left by an earlier test
        // The save above also wrote config.json, which would turn the next load into an ordinary
        // one instead of a first start.
        fs::remove(config_path());
        ASSERT_FALSE(keyring_entry());
    }
    test::TempHome _home;
    test::ScopedEnv _no_env_key{"GROQ_API_KEY", std::nullopt};
};

} // namespace

TEST_F(ConfigTest, FirstStartWritesDefaultsInTheExactLayout) {
    test::LogCapture logs;
    Config first = load_config();
    EXPECT_TRUE(first.is_first_run);
    // Compared byte for byte, so the order of keys, the indentation, 1.0 rather than 1, and the
    // missing newline at the end are part of the contract.
    EXPECT_EQ(read_file(config_path()), DEFAULT_FILE);
    EXPECT_TRUE(logs.contains("[INFO] tessivo.config: Config not found — wrote defaults to " + config_path().string()));

    Config second = load_config();
    EXPECT_FALSE(second.is_first_run);
    // The flag is the one difference expected between the two loads, so it is evened out before
    // the whole records are compared.
    second.is_first_run = true;
    EXPECT_EQ(second, first);
}

TEST_F(ConfigTest, ValuesRoundTripWithEscapesAndNulls) {
    Config c;
    c.microphone_device_name = "Mikro\u00e9 \U0001F600 \x7f";
    c.language.reset();
    c.microphone_device_id = 7;
    c.widget_position = {-120, 340};
    c.widget_opacity = 0.35;
    c.mode = HotkeyMode::push_to_talk;
    save_config(c);
    const std::string text = read_file(config_path());
    EXPECT_NE(text.find(R"("language": null,)"), std::string::npos);
    EXPECT_NE(text.find(R"("microphone_device_name": "Mikro\u00e9 \ud83d\ude00 \u007f",)"), std::string::npos);
    EXPECT_NE(text.find("\"widget_position\": [\n    -120,\n    340\n  ],"), std::string::npos);
    EXPECT_EQ(text.find("groq_api_key"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(load_config(), c);
}

// Each row is a partial file. Keys it leaves out take their defaults, unknown keys are ignored
// without a warning, and a value that cannot be used costs one warning and that field alone.
TEST_F(ConfigTest, FileValuesMergeOverDefaults) {
    struct Case {
        const char* file;
        std::function<void(Config&)> expect; // edits a default record into the expected one
        const char* warning;                 // fragment of the one WARNING, or nullptr
    };
    // Not every rejected value has a wrong JSON type: "ollama" is a string but names no known
    // provider, and a time-out of 0 or 100000 is a number outside the accepted range. 1.5 for a
    // count is refused, not rounded.
    const std::vector<Case> cases = {
        {R"({"mode": "push_to_talk"})", [](Config& c) { c.mode = HotkeyMode::push_to_talk; }, nullptr},
        {R"({"widget_position": [120, 340]})",
         [](Config& c) {
             c.widget_position = {120, 340};
         },
         nullptr},
        {R"({"terminal_integration_mode": "delegate_task"})",
         [](Config& c) { c.terminal_integration_mode = TerminalMode::delegate_task; }, nullptr},
        {R"({"language": null, "microphone_device_id": 3, "widget_opacity": 1})",
         [](Config& c) {
             // The third value in this row, the integer 1 for widget_opacity, is accepted as a
             // number and equals the default of 1.0, so there is nothing to edit for it.
             c.language.reset();
             c.microphone_device_id = 3;
         },
         nullptr},
        {R"({"from_a_newer_version": {"x": 1}, "demo_mode": true})", [](Config& c) { c.demo_mode = true; }, nullptr},
        // Wrong JSON types: that field's default, the rest of the file still used.
        {R"({"hotkey": 5, "mode": "push_to_talk"})", [](Config& c) { c.mode = HotkeyMode::push_to_talk; }, "'hotkey'"},
        {R"({"always_on_top": "yes"})", [](Config&) {}, "'always_on_top'"},
        {R"({"widget_position": [1]})", [](Config&) {}, "'widget_position'"},
        {R"({"widget_position": {"x": 1, "y": 2}})", [](Config&) {}, "'widget_position'"},
        {R"({"widget_opacity": "0.5"})", [](Config&) {}, "'widget_opacity'"},
        {R"({"history_max_entries": 1.5})", [](Config&) {}, "'history_max_entries'"},
        {R"({"microphone_device_id": "2"})", [](Config&) {}, "'microphone_device_id'"},
        {R"({"language": 1})", [](Config&) {}, "'language'"},
        {R"({"cleanup_provider": "local", "cleanup_base_url": "http://localhost:1234/v1", "local_timeout_secs": 120})",
         [](Config& c) {
             c.cleanup_provider = CleanupProvider::local;
             c.cleanup_base_url = "http://localhost:1234/v1";
             c.local_timeout_secs = 120;
         },
         nullptr},
        {R"({"cleanup_provider": "ollama", "cleanup_model": "llama3.2"})",
         [](Config& c) { c.cleanup_model = "llama3.2"; }, "'cleanup_provider'"},
        {R"({"local_timeout_secs": 0})", [](Config&) {}, "'local_timeout_secs'"},
        {R"({"local_timeout_secs": 100000})", [](Config&) {}, "'local_timeout_secs'"},
        {R"({"cleanup_prompt": ["x"]})", [](Config&) {}, "'cleanup_prompt'"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.file);
        write_config(tc.file);
        test::LogCapture logs;
        Config expected;
        tc.expect(expected);
        EXPECT_EQ(load_config(), expected);
        EXPECT_EQ(logs.count("[WARNING]"), tc.warning ? 1u : 0u) << logs.text();
        if (tc.warning) {
            EXPECT_TRUE(logs.contains(tc.warning)) << logs.text();
        }
    }
}

// The settings with a fixed set of values, read from a file and saved again.
// A known text comes back byte for byte. A text this version does not know is
// acted on as the program treats it and written back unchanged, except that
// the terminal mode becomes "ingest_only" and the provider "groq" with one
// WARNING. A wrong JSON type gives the default with one WARNING.
TEST_F(ConfigTest, SettingsWithFixedValuesRoundTripThroughTheFile) {
    struct Case {
        const char* key;
        const char* stored;  // the key's value in the file read
        const char* written; // the key's value in the file saved
        bool (*acts)(const Config&);
        const char* warning; // the one WARNING after "Config value for '<key>' ", or nullptr
    };
    const char* const not_a_string = "is not a string — using the default";
    const char* const not_known = "is not a known provider — using the default";
    const auto toggle = [](const Config& c) { return c.mode == HotkeyMode::toggle; };
    const auto dark = [](const Config& c) { return c.theme_mode == ThemeMode::dark; };
    // An unknown device and a wrong type part ways: "tpu" acts as the CPU and is kept in the file,
    // while 0 becomes the default, automatic, and is saved as "auto".
    const auto cpu = [](const Config& c) { return c.device == ComputeDevice::cpu; };
    // An unknown terminal mode is replaced without a warning, unlike an unknown provider.
    const auto ingest = [](const Config& c) { return c.terminal_integration_mode == TerminalMode::ingest_only; };
    const auto groq = [](const Config& c) { return c.cleanup_provider == CleanupProvider::groq; };
    const std::vector<Case> cases = {
        {"mode", R"("push_to_talk")", R"("push_to_talk")",
         [](const Config& c) { return c.mode == HotkeyMode::push_to_talk; }, nullptr},
        {"mode", R"("hold")", R"("hold")", toggle, nullptr},
        {"mode", R"("Push_To_Talk")", R"("Push_To_Talk")", toggle, nullptr},
        {"mode", R"("")", R"("")", toggle, nullptr},
        {"mode", "true", R"("toggle")", toggle, not_a_string},
        {"theme_mode", R"("light")", R"("light")", [](const Config& c) { return c.theme_mode == ThemeMode::light; },
         nullptr},
        {"theme_mode", R"("solarized")", R"("solarized")", dark, nullptr},
        {"theme_mode", "null", R"("dark")", dark, not_a_string},
        {"device", R"("cuda")", R"("cuda")", [](const Config& c) { return c.device == ComputeDevice::cuda; }, nullptr},
        {"device", R"("cpu")", R"("cpu")", cpu, nullptr},
        {"device", R"("tpu")", R"("tpu")", cpu, nullptr},
        {"device", "0", R"("auto")", [](const Config& c) { return c.device == ComputeDevice::automatic; },
         not_a_string},
        {"terminal_integration_mode", R"("delegate_task")", R"("delegate_task")",
         [](const Config& c) { return c.terminal_integration_mode == TerminalMode::delegate_task; }, nullptr},
        {"terminal_integration_mode", R"("auto")", R"("ingest_only")", ingest, nullptr},
        {"terminal_integration_mode", R"("Delegate_Task")", R"("ingest_only")", ingest, nullptr},
        {"terminal_integration_mode", "[]", R"("ingest_only")", ingest, not_a_string},
        {"cleanup_provider", R"("openrouter")", R"("openrouter")",
         [](const Config& c) { return c.cleanup_provider == CleanupProvider::openrouter; }, nullptr},
        {"cleanup_provider", R"("local")", R"("local")",
         [](const Config& c) { return c.cleanup_provider == CleanupProvider::local; }, nullptr},
        {"cleanup_provider", R"("ollama")", R"("groq")", groq, not_known},
        {"cleanup_provider", R"("Custom")", R"("groq")", groq, not_known},
        {"cleanup_provider", "5", R"("groq")", groq, not_a_string},
    };
    for (const Case& c : cases) {
        const std::string key = c.key;
        SCOPED_TRACE(key + ": " + c.stored);
        // Builds the full default file with one value swapped. The quote in front of the key keeps
        // "mode" from matching inside "theme_mode". The old value is taken to end at the next
        // comma, which holds for the keys in the table; it would not for a list such as
        // widget_position or for the last key.
        const auto with = [&](const char* value) {
            std::string text = DEFAULT_FILE;
            const std::string member = "\"" + key + "\": ";
            const size_t start = text.find(member) + member.size();
            return text.replace(start, text.find(',', start) - start, value);
        };
        write_config(with(c.stored));
        test::LogCapture logs;
        const Config loaded = load_config();
        EXPECT_TRUE(c.acts(loaded));
        save_config(loaded);
        // The expected file goes through the same helper, so a changed order or a change to
        // another key fails as well.
        EXPECT_EQ(read_file(config_path()), with(c.written));
        EXPECT_EQ(logs.count("[WARNING]"), c.warning ? 1u : 0u) << logs.text();
        if (c.warning) {
            EXPECT_TRUE(logs.contains("Config value for '" + key + "' " + c.warning)) << logs.text();
        }
    }
}

TEST_F(ConfigTest, NextSaveWritesEveryKeyAndDropsUnknownOnes) {
    write_config(R"({"mode": "push_to_talk", "old_setting": 1})");
    save_config(load_config());
    auto doc = json::parse(read_file(config_path()));
    // 25 keys from the older layout plus the 6 newer ones, with no API key among them. A new
    // setting has to raise this number and extend NEW_KEYS.
    EXPECT_EQ(doc.size(), 31u);
    EXPECT_FALSE(doc.contains("old_setting"));
    EXPECT_EQ(doc["mode"], "push_to_talk");
}

TEST_F(ConfigTest, BrokenFileGivesDefaultsAndIsKeptAsBackupByTheNextSave) {
    // The inputs fail in different ways: cut off before a value, valid JSON that is not an object,
    // bytes that are not UTF-8, and a key cut off before its closing quote.
    for (std::string content :
         {"{\"mode\": ", "[1, 2]", "\"text\"", "\xff\xfe{}", "{\"groq_api_key\": \"gsk_truncated_secret"}) {
        SCOPED_TRACE(content);
        // Removed so that a backup found further down must come from this round.
        fs::remove(config_path().string() + ".bak");
        write_config(content);
        test::LogCapture logs;
        Config c = load_config();
        EXPECT_EQ(c, Config{});
        EXPECT_FALSE(c.is_first_run);
        ASSERT_EQ(logs.count("[WARNING] tessivo.config: Failed to load config ("), 1u) << logs.text();
        EXPECT_TRUE(logs.contains(") — using defaults"));
        EXPECT_EQ(logs.text().find("truncated_secret"), std::string::npos) << logs.text(); // no file excerpt
        EXPECT_EQ(read_file(config_path()), content); // untouched until something saves

        c.mode = HotkeyMode::push_to_talk;
        save_config(c);
        EXPECT_EQ(read_file(config_path().string() + ".bak"), content);
        EXPECT_EQ(load_config(), c);
        save_config(c); // a later save leaves the backup alone
        // By now config.json is valid. Backing it up again would overwrite the user's broken
        // original.
        EXPECT_EQ(read_file(config_path().string() + ".bak"), content);
    }
}

// A directory in place of the file defeats both reading and replacing it, whatever the permissions
// or the user running the test. Load and save must each log the failure once and return instead of
// throwing.
TEST_F(ConfigTest, UnreadableOrUnwritableLocationNeverFailsOutward) {
    fs::create_directories(config_path()); // a directory where the file belongs
    test::LogCapture logs;
    Config c = load_config();
    EXPECT_EQ(c, Config{});
    EXPECT_EQ(logs.count("Failed to load config ("), 1u) << logs.text();
    c.mode = HotkeyMode::push_to_talk;
    save_config(c);
    EXPECT_EQ(logs.count("[WARNING] tessivo.config: Failed to save config: "), 1u) << logs.text();
    fs::remove(config_path());
}

TEST_F(ConfigTest, KeyLivesInTheCredentialStoreOnly) {
    const std::string key = "gsk_live_key_0123456789";
    // At debug level the search for the key below covers the most talkative output too.
    logging::set_level(spdlog::level::debug);
    test::LogCapture logs;
    Config c = load_config();
    c.groq_api_key = key;
    save_config(c);
    EXPECT_EQ(keyring_entry(), key);
    EXPECT_EQ(read_file(config_path()).find(key), std::string::npos);
    EXPECT_EQ(load_config().groq_api_key, key);

    c.groq_api_key.clear();
    save_config(c);
    EXPECT_FALSE(keyring_entry()); // an empty key leaves no entry
    EXPECT_EQ(load_config().groq_api_key, "");
    EXPECT_EQ(logs.text().find(key), std::string::npos);
    EXPECT_EQ(logs.count("[WARNING]"), 0u) << logs.text();
    // Put back by hand. A failed ASSERT above would return early and leave debug on for later
    // tests, so the checks here need to stay EXPECTs.
    logging::set_level(spdlog::level::info);
}

TEST_F(ConfigTest, AnOlderFileKeepsItsValuesAndLayoutAndGainsTheNewKeysAtTheEnd) {
    std::string old = OLD_DEFAULT_FILE;
    // Turns the default file into one a user has changed. Each searched text must occur in it:
    // otherwise find gives npos and replace throws std::out_of_range.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {R"("mode": "toggle")", R"("mode": "push_to_talk")"},
             {R"("cleanup_enabled": false)", R"("cleanup_enabled": true)"},
             {R"("translate_target_language": "")", R"("translate_target_language": "Spanish")"},
             {R"("widget_opacity": 1.0)", R"("widget_opacity": 0.85)"},
             {R"("microphone_device_name": "")", R"("microphone_device_name": "USB Mikrofon \u00e9")"}}) {
        old.replace(old.find(from), from.size(), to);
    }
    write_config(old);
    test::LogCapture logs;
    Config c = load_config();
    EXPECT_EQ(logs.count("[WARNING]"), 0u) << logs.text();
    EXPECT_EQ(c.cleanup_provider, CleanupProvider::groq);
    EXPECT_EQ(c.cleanup_base_url, "");
    EXPECT_EQ(c.cleanup_model, "");
    EXPECT_EQ(c.cleanup_prompt, "");
    EXPECT_EQ(c.local_timeout_secs, DEFAULT_LOCAL_TIMEOUT_SECS);
    save_config(c);
    EXPECT_EQ(read_file(config_path()), old.substr(0, old.size() - 2) + NEW_KEYS);
    EXPECT_EQ(load_config(), c);
}

TEST_F(ConfigTest, EachProviderKeyHasItsOwnStoreEntryAndNeverReachesTheFile) {
    // Pairs the account name in the store with the Config field it fills, so the loops can set and
    // check the four keys in the same way.
    const std::vector<std::pair<std::string, std::string Config::*>> keys = {
        {"groq_api_key", &Config::groq_api_key},
        {"openai_api_key", &Config::openai_api_key},
        {"openrouter_api_key", &Config::openrouter_api_key},
        {"custom_api_key", &Config::custom_api_key},
    };
    Config c;
    for (const auto& [account, member] : keys) {
        c.*member = "secret-for-" + account;
    }
    test::LogCapture logs;
    save_config(c);
    const std::string file = read_file(config_path());
    for (const auto& [account, member] : keys) {
        SCOPED_TRACE(account);
        EXPECT_EQ(keyring_entry(account), "secret-for-" + account);
        EXPECT_EQ(file.find("secret-for-"), std::string::npos);
        // The name must be gone too, not just the value, so no empty or null member is left in the
        // file.
        EXPECT_EQ(file.find(account), std::string::npos);
    }
    EXPECT_EQ(load_config(), c);
    c.openai_api_key.clear();
    save_config(c);
    EXPECT_FALSE(keyring_entry("openai_api_key"));
    EXPECT_EQ(keyring_entry("openrouter_api_key"), "secret-for-openrouter_api_key");
    EXPECT_EQ(load_config(), c);
    EXPECT_EQ(logs.text().find("secret-for-"), std::string::npos);
    for (const auto& [account, member] : keys) {
        c.*member = "";
    }
    // SetUp asserts on the Groq entry alone, so the other three are cleared here rather than left
    // in the shared keyring.
    save_config(c);
}

TEST_F(ConfigTest, LegacyKeyInTheFileMovesIntoTheStore) {
    write_config(R"({"groq_api_key": "legacy-key-42", "mode": "push_to_talk"})");
    Config c = load_config();
    EXPECT_EQ(c.groq_api_key, "legacy-key-42");
    // After this save the key must be in the store and gone from the file; losing it between the
    // two would cost the user the key.
    save_config(c);
    EXPECT_EQ(keyring_entry(), "legacy-key-42");
    EXPECT_EQ(read_file(config_path()).find("groq_api_key"), std::string::npos);
    EXPECT_EQ(load_config().groq_api_key, "legacy-key-42");

    // A key in the store wins over one still found in the file.
    write_config(R"({"groq_api_key": "older-key"})");
    EXPECT_EQ(load_config().groq_api_key, "legacy-key-42");
}

TEST_F(ConfigTest, EnvironmentOverridesWhenNotEmpty) {
    Config c;
    c.groq_api_key = "stored-key";
    save_config(c);
    // An empty variable counts as unset, so an export without a value does not hide the stored
    // key.
    for (auto [env, expected] : std::vector<std::pair<std::optional<std::string>, std::string>>{
             {"from-env", "from-env"}, {"", "stored-key"}, {std::nullopt, "stored-key"}}) {
        test::ScopedEnv var("GROQ_API_KEY", env);
        EXPECT_EQ(load_config().groq_api_key, expected) << env.value_or("(unset)");
    }
}

TEST_F(ConfigTest, EnvironmentKeyIsNeverWrittenToTheStore) {
    Config c;
    c.groq_api_key = "users-own-key";
    save_config(c);
    {
        test::ScopedEnv var("GROQ_API_KEY", "from-env");
        Config running = load_config();
        ASSERT_EQ(running.groq_api_key, "from-env");
        running.theme_mode = ThemeMode::light; // any change saves the whole configuration
        save_config(running);
        // The key in the record came from the variable and must not replace the user's own entry,
        // although the save covers the whole record.
        EXPECT_EQ(keyring_entry().value_or(""), "users-own-key");
        EXPECT_EQ(read_file(config_path()).find("from-env"), std::string::npos);

        // A key the user enters while the variable is set is the user's own.
        running.groq_api_key = "typed-in-settings";
        save_config(running);
        EXPECT_EQ(keyring_entry().value_or(""), "typed-in-settings");
    }
    EXPECT_EQ(load_config().groq_api_key, "typed-in-settings");
}

TEST_F(ConfigTest, LostConfigFileKeepsTheStoredKey) {
    Config c;
    c.groq_api_key = "survives-reset";
    save_config(c);
    fs::remove(config_path());
    Config fresh = load_config();
    // The first-start flag follows the missing file, not a missing key, and writing the defaults
    // must not clear the store.
    EXPECT_TRUE(fresh.is_first_run);
    EXPECT_EQ(fresh.groq_api_key, "survives-reset");
    EXPECT_EQ(keyring_entry(), "survives-reset");
}

TEST_F(ConfigTest, ConcurrentSavesNeverInterleave) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            // Each thread has an object of its own, so a lock held per object could not keep these
            // saves apart. The protection has to hold in the saving itself.
            SharedConfig live;
            for (int i = 0; i < 10; ++i) {
                // One letter per thread and a length that grows from 2000 to 2900, so a file mixed
                // from two saves would show two letters, a wrong length or broken JSON.
                live.update([&](Config& c) { c.terminal_project_id = std::string(2000 + i * 100, char('a' + t)); });
                live.save();
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    Config last = load_config();
    // Whichever thread saves last, its last save has i = 9, which gives 2000 + 9 * 100 = 2900
    // characters.
    ASSERT_EQ(last.terminal_project_id.size(), 2900u);
    // npos means that no character differs from the first, so the text comes from one writer.
    EXPECT_EQ(last.terminal_project_id.find_first_not_of(last.terminal_project_id[0]), std::string::npos);
}
