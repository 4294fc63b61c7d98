#pragma once

#include "core/change_notifier.h"
#include "core/choices.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tessivo {

inline constexpr const char* CONFIG_FILE_NAME = "config.json";

inline constexpr std::int64_t DEFAULT_LOCAL_TIMEOUT_SECS = 60;
inline constexpr std::int64_t MAX_LOCAL_TIMEOUT_SECS = 600;

// The user's settings. Fields in declaration order = key order in config.json.
// A plain value: copy it freely; the live, shared instance is a SharedConfig.
// mode, device and theme_mode keep a text they do not know (see Choice);
// terminal_integration_mode reads any other text as ingest_only, and
// cleanup_provider as groq with a WARNING.
struct Config {
    std::string hotkey = "ctrl+shift+space";
    Choice<HotkeyMode> mode = HotkeyMode::toggle;
    std::string model_size = "base";
    std::optional<std::string> language = std::string("en"); // nullopt: detect
    bool translate_to_english = false;
    std::string translate_target_language;
    Choice<ComputeDevice> device = ComputeDevice::automatic;
    bool gpu_accel_enabled = false;
    std::optional<std::int64_t> microphone_device_id; // nullopt: system default
    std::string microphone_device_name;
    bool cleanup_enabled = false;
    std::string groq_api_key; // kept in the credential store, never in config.json
    std::pair<int, int> widget_position{50, 50};
    double widget_opacity = 1.0;
    Choice<ThemeMode> theme_mode = ThemeMode::dark;
    std::string accent_color = "#a855f7";
    bool always_on_top = true;
    bool auto_inject = true;
    bool demo_mode = false;
    std::int64_t history_max_entries = 10000;
    std::string dismissed_update_version;
    bool terminal_integration_enabled = false;
    TerminalMode terminal_integration_mode = TerminalMode::ingest_only;
    std::string terminal_project_id;
    std::string terminal_requested_profile = "default";
    bool sentry_enabled = false;
    // Cleanup and translation provider; empty texts mean the provider's own
    // address and model and the built-in prompts.
    CleanupProvider cleanup_provider = CleanupProvider::groq;
    std::string cleanup_base_url;
    std::string cleanup_model;
    std::string cleanup_prompt;
    std::string translation_prompt;
    std::int64_t local_timeout_secs = DEFAULT_LOCAL_TIMEOUT_SECS;
    // Keys of the other providers: credential store only, like groq_api_key.
    std::string openai_api_key;
    std::string openrouter_api_key;
    std::string custom_api_key;

    // Never stored: true only on the record load_config() built because config.json was missing.
    bool is_first_run = false;

    bool operator==(const Config&) const = default;
};

// The path of config.json (computed each time; the directory is not created).
std::filesystem::path config_path();

// Reads config.json (never fails: a missing file writes the defaults, a broken
// one gives defaults and a WARNING), then the key from the credential store
// and the GROQ_API_KEY override.
Config load_config();

// Writes config.json atomically and the key into the credential store.
// Never fails outward (WARNING "Failed to save config: %s"). Calls are serialised.
void save_config(const Config& cfg);

// The one live record shared by the controller, pipeline, widget and
// integrations. Any thread: the lock is held only while fields are copied.
class SharedConfig {
public:
    explicit SharedConfig(Config initial = {}) : _cfg(std::move(initial)) {}

    Config snapshot() const {
        std::lock_guard lock(_mutex);
        return _cfg;
    }
    void replace(const Config& cfg) {
        {
            std::lock_guard lock(_mutex);
            _cfg = cfg;
        }
        changes.notify();
    }
    // Edits fields under the lock; keep `edit` short (no I/O).
    void update(const std::function<void(Config&)>& edit) {
        {
            std::lock_guard lock(_mutex);
            edit(_cfg);
        }
        changes.notify();
    }
    // Saves a consistent copy.
    void save() const { save_config(snapshot()); }

    // Told after every replace and update, on the thread that made it.
    ChangeNotifier changes;

private:
    mutable std::mutex _mutex;
    Config _cfg;
};

} // namespace tessivo
