// Configuration when no credential store can be reached (no D-Bus session bus).
#include "core/config.h"
#include "core/credential_store.h"
#include "core/file_io.h"
#include "core/logging.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace tessivo;

TEST(ConfigWithoutStore, StoreReportsItselfUnavailable) {
    // Making the store object does not throw even without a bus; read and write do.
    auto store = make_credential_store("groq_api_key");
    EXPECT_THROW(store->read(), CredentialStoreUnavailable);
    EXPECT_THROW(store->write("x"), CredentialStoreUnavailable);
}

TEST(ConfigWithoutStore, KeyIsKeptForThisProcessOnlyWithOneWarning) {
    test::TempHome home;
    // A key in the environment would take precedence over a stored one and hide what is tested
    // here.
    test::ScopedEnv no_env_key("GROQ_API_KEY", std::nullopt);
    const std::string key = "gsk_never_in_the_clear_77";
    // Debug output is switched on so that the search for the key below covers it too.
    logging::set_level(spdlog::level::debug);
    test::LogCapture logs;

    Config c = load_config();
    EXPECT_TRUE(c.is_first_run);
    c.groq_api_key = key;
    save_config(c);
    // The second save has the same key and no store either, yet must not repeat the warning.
    save_config(c);
    EXPECT_EQ(logs.count("[WARNING]"), 1u) << logs.text();
    EXPECT_TRUE(logs.contains("will not be remembered")) << logs.text();
    EXPECT_EQ(read_file(config_path()).find(key), std::string::npos);
    EXPECT_EQ(read_file(config_path()).find("groq_api_key"), std::string::npos);
    EXPECT_EQ(load_config().groq_api_key, key); // still known to this process
    EXPECT_EQ(logs.text().find(key), std::string::npos);
    logging::set_level(spdlog::level::info);
}

TEST(ConfigWithoutStore, LegacyKeyStaysInTheFileUntilAStoreTakesIt) {
    test::TempHome home;
    test::ScopedEnv no_env_key("GROQ_API_KEY", std::nullopt);
    save_config(Config{}); // this process keeps no key from an earlier test
    write_file_atomically(config_path(), R"({"groq_api_key": "legacy-key", "mode": "push_to_talk"})");
    Config c = load_config();
    EXPECT_EQ(c.groq_api_key, "legacy-key");
    c.hotkey = "ctrl+alt+d";
    // Saving an unrelated change has to write the legacy key back, because with no store the file
    // holds its one lasting copy.
    save_config(c);
    auto file = nlohmann::json::parse(read_file(config_path()));
    EXPECT_EQ(file["groq_api_key"], "legacy-key"); // not lost, and not moved anywhere in the clear
    EXPECT_EQ(file["hotkey"], "ctrl+alt+d");
    EXPECT_EQ(file["mode"], "push_to_talk");
}

// Without a session bus GLib would start one through dbus-launch, and with it a
// keyring daemon that outlives the program. A stand-in dbus-launch on PATH
// records whether anything tried.
TEST(ConfigWithoutStore, NoBusIsStartedWhenThereIsNone) {
    test::TempDir dir;
    const fs::path bin = dir.path() / "bin";
    const fs::path runtime = dir.path() / "runtime";
    const fs::path marker = dir.path() / "dbus-launch-was-run";
    fs::create_directories(bin);
    fs::create_directories(runtime);
    // The script leaves the marker and then fails, so a caller gets no bus from it.
    write_file_atomically(bin / "dbus-launch", "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    fs::permissions(bin / "dbus-launch", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    test::ScopedEnv on_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    test::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // An empty runtime directory, because GLib could otherwise find a bus through the socket named
    // bus in it.
    test::ScopedEnv no_socket("XDG_RUNTIME_DIR", runtime.string());
    // GLib does not autolaunch without a display, and the marker would then stay absent whatever
    // the program did.
    test::ScopedEnv display("DISPLAY", ":99");

    auto store = make_credential_store("groq_api_key");
    EXPECT_THROW(store->read(), CredentialStoreUnavailable);
    EXPECT_THROW(store->write("x"), CredentialStoreUnavailable);
    EXPECT_FALSE(fs::exists(marker));

    // This address asks for autolaunch outright, which must not start a bus either.
    test::ScopedEnv asks_for_one("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
    EXPECT_THROW(store->read(), CredentialStoreUnavailable);
    EXPECT_FALSE(fs::exists(marker));
}

TEST(ConfigWithoutStore, BrokenFileGivesDefaultsAWarningWithoutContentAndABackup) {
    test::TempHome home;
    test::ScopedEnv no_env_key("GROQ_API_KEY", std::nullopt);
    // The first text nests arrays 100000 deep, which could exhaust the stack of a recursive parser
    // or destructor; the second stops after a comma. Both carry the PIN, so an excerpt quoted in
    // the warning would be found.
    const std::vector<std::string> contents = {
        std::string(100000, '[') + "\"my bank PIN is 4711\"" + std::string(100000, ']'),
        R"({"hotkey": "my bank PIN is 4711", )",
    };
    for (const auto& content : contents) {
        fs::create_directories(config_path().parent_path());
        write_file_atomically(config_path(), content);
        test::LogCapture logs;
        Config c = load_config();
        EXPECT_EQ(c.hotkey, Config{}.hotkey);
        EXPECT_FALSE(c.is_first_run);
        EXPECT_EQ(logs.count("[WARNING] tessivo.config: Failed to load config ("), 1u) << logs.text();
        EXPECT_EQ(logs.text().find("4711"), std::string::npos) << logs.text();
        save_config(c);
        EXPECT_EQ(read_file(config_path().string() + ".bak"), content);
    }
}
