#include "core/config.h"

#include "core/credential_store.h"
#include "core/json_file.h"
#include "core/logging.h"
#include "core/quote.h"
#include "core/user_paths.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <type_traits>

namespace tessivo {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* KEY_FIELD = "groq_api_key";

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.config");
}

// One stored field: how it is written, and how a file value is taken over
// (false when the value has the wrong JSON type).
struct Field {
    const char* key;
    const char* expected;
    json (*get)(const Config&);
    bool (*set)(Config&, const json&);
};

template <class T> bool take(const json& v, T& out);

template <> bool take(const json& v, std::string& out) {
    if (!v.is_string()) {
        return false;
    }
    out = v.get<std::string>();
    return true;
}
template <> bool take(const json& v, bool& out) {
    if (!v.is_boolean()) {
        return false;
    }
    out = v.get<bool>();
    return true;
}
template <> bool take(const json& v, double& out) {
    if (!v.is_number()) {
        return false;
    }
    out = v.get<double>();
    return true;
}
template <> bool take(const json& v, std::int64_t& out) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
        return false;
    }
    if (!v.is_number_integer()) {
        return false;
    }
    out = v.get<std::int64_t>();
    return true;
}
template <> bool take(const json& v, int& out) {
    std::int64_t wide = 0;
    if (!take(v, wide) || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
        return false;
    }
    out = static_cast<int>(wide);
    return true;
}
// A text no value has is kept as read; only the terminal mode and the
// provider turn it into the value it is treated as.
template <class E> bool take(const json& v, Choice<E>& out) {
    if (!v.is_string()) {
        return false;
    }
    out = Choice<E>::from_text(v.get_ref<const std::string&>());
    return true;
}
template <> bool take(const json& v, TerminalMode& out) {
    if (!v.is_string()) {
        return false;
    }
    out = parse_choice<TerminalMode>(v.get_ref<const std::string&>()).value_or(otherwise<TerminalMode>());
    return true;
}
template <> bool take(const json& v, CleanupProvider& out) {
    if (!v.is_string()) {
        return false;
    }
    const auto known = parse_choice<CleanupProvider>(v.get_ref<const std::string&>());
    if (!known) {
        log()->warn("Config value for 'cleanup_provider' is not a known provider — using the default");
    }
    out = known.value_or(otherwise<CleanupProvider>());
    return true;
}
template <class T> bool take_optional(const json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return true;
    }
    T inner{};
    if (!take(v, inner)) {
        return false;
    }
    out = inner;
    return true;
}
template <> bool take(const json& v, std::optional<std::string>& out) {
    return take_optional(v, out);
}
template <> bool take(const json& v, std::optional<std::int64_t>& out) {
    return take_optional(v, out);
}
template <> bool take(const json& v, std::pair<int, int>& out) {
    std::pair<int, int> p;
    if (!v.is_array() || v.size() != 2 || !take(v[0], p.first) || !take(v[1], p.second)) {
        return false;
    }
    out = p;
    return true;
}

json put(const std::string& v) {
    return v;
}
json put(bool v) {
    return v;
}
json put(double v) {
    return v;
}
json put(std::int64_t v) {
    return v;
}
json put(const std::optional<std::string>& v) {
    return v ? json(*v) : json(nullptr);
}
json put(const std::optional<std::int64_t>& v) {
    return v ? json(*v) : json(nullptr);
}
template <class E> json put(const Choice<E>& v) {
    return v.text();
}
template <class E>
requires std::is_enum_v<E> json put(E v) {
    return std::string(to_string(v));
}
json put(const std::pair<int, int>& v) {
    return json::array({v.first, v.second});
}

#define TESSIVO_FIELD(name, expected)                                                                                  \
    Field {                                                                                                            \
#name, expected,                                                                                               \
            [](const Config& c) { return put(c.name); }, [](Config & c, const json& v) { return take(v, c.name); }     \
    }

// Declaration order of Config = key order in config.json.
const std::array<Field, 32>& fields() {
    static const std::array<Field, 32> table{
        TESSIVO_FIELD(hotkey, "a string"),
        TESSIVO_FIELD(mode, "a string"),
        TESSIVO_FIELD(model_size, "a string"),
        TESSIVO_FIELD(language, "a string or null"),
        TESSIVO_FIELD(translate_to_english, "true or false"),
        TESSIVO_FIELD(translate_target_language, "a string"),
        TESSIVO_FIELD(device, "a string"),
        TESSIVO_FIELD(gpu_accel_enabled, "true or false"),
        TESSIVO_FIELD(microphone_device_id, "an integer or null"),
        TESSIVO_FIELD(microphone_device_name, "a string"),
        TESSIVO_FIELD(cleanup_enabled, "true or false"),
        TESSIVO_FIELD(groq_api_key, "a string"),
        TESSIVO_FIELD(widget_position, "an array of two integers"),
        TESSIVO_FIELD(widget_opacity, "a number"),
        TESSIVO_FIELD(theme_mode, "a string"),
        TESSIVO_FIELD(accent_color, "a string"),
        TESSIVO_FIELD(always_on_top, "true or false"),
        TESSIVO_FIELD(auto_inject, "true or false"),
        TESSIVO_FIELD(demo_mode, "true or false"),
        TESSIVO_FIELD(history_max_entries, "an integer"),
        TESSIVO_FIELD(dismissed_update_version, "a string"),
        TESSIVO_FIELD(terminal_integration_enabled, "true or false"),
        TESSIVO_FIELD(terminal_integration_mode, "a string"),
        TESSIVO_FIELD(terminal_project_id, "a string"),
        TESSIVO_FIELD(terminal_requested_profile, "a string"),
        TESSIVO_FIELD(sentry_enabled, "true or false"),
        TESSIVO_FIELD(cleanup_provider, "a string"),
        TESSIVO_FIELD(cleanup_base_url, "a string"),
        TESSIVO_FIELD(cleanup_model, "a string"),
        TESSIVO_FIELD(cleanup_prompt, "a string"),
        TESSIVO_FIELD(translation_prompt, "a string"),
        TESSIVO_FIELD(local_timeout_secs, "an integer"),
    };
    return table;
}

#undef TESSIVO_FIELD

const Field* find_field(const std::string& key) {
    for (const auto& f : fields()) {
        if (key == f.key) {
            return &f;
        }
    }
    return nullptr;
}

// The cleanup keys, one credential-store entry per provider, named like
// their Config fields. The key of the default provider may still sit in an
// older config.json and may be overridden by GROQ_API_KEY.
struct SecretField {
    const char* account;
    std::string Config::*member;
};
const std::array<SecretField, 4> SECRET_FIELDS{{
    {KEY_FIELD, &Config::groq_api_key},
    {"openai_api_key", &Config::openai_api_key},
    {"openrouter_api_key", &Config::openrouter_api_key},
    {"custom_api_key", &Config::custom_api_key},
}};

// The keys in the credential store. When no store is reachable the keys stay
// in memory for this process only (one WARNING when a key cannot be
// remembered) and the store is not tried again. A legacy key that
// config.json still holds stays in the file until the store has taken it.
class KeyVault {
public:
    std::optional<std::string> read(const std::string& account) {
        std::lock_guard lock(_mutex);
        Entry& entry = _entries[account];
        if (available(account, entry)) {
            try {
                auto stored = entry.store->read();
                entry.known = stored.value_or(std::string());
                return stored;
            } catch (const CredentialStoreUnavailable& e) {
                go_offline(e.what());
                log()->debug("Credential store not available ({})", e.what());
            }
        }
        return entry.memory;
    }

    // True when the store now holds `key` (or, for an empty key, no entry).
    bool write(const std::string& account, const std::string& key) {
        std::lock_guard lock(_mutex);
        Entry& entry = _entries[account];
        // Only the default provider's entry is written on every save, as it always was;
        // the others only when they changed, so that a save costs one store call.
        if (account != KEY_FIELD && !_offline && entry.known && *entry.known == key) {
            return true;
        }
        if (available(account, entry)) {
            try {
                entry.store->write(key);
                entry.known = key;
                if (account == KEY_FIELD) {
                    _legacy_in_file.reset();
                }
                return true;
            } catch (const CredentialStoreUnavailable& e) {
                go_offline(e.what());
            }
        }
        entry.memory = key;
        if (!key.empty() && !_warned) {
            _warned = true;
            log()->warn("Credential store not available ({}) — the cleanup key is kept for this session only and "
                        "will not be remembered",
                        _reason);
        }
        return false;
    }

    void set_legacy_in_file(std::optional<std::string> key) {
        std::lock_guard lock(_mutex);
        _legacy_in_file = std::move(key);
    }
    std::optional<std::string> legacy_in_file() {
        std::lock_guard lock(_mutex);
        return _legacy_in_file;
    }

private:
    struct Entry {
        std::unique_ptr<CredentialStore> store;
        std::optional<std::string> memory;
        std::optional<std::string> known; // what the store held at the last read or write ("" for none)
    };

    bool available(const std::string& account, Entry& entry) {
        if (!_offline && !entry.store) {
            entry.store = make_credential_store(account);
        }
        return !_offline;
    }
    void go_offline(const std::string& reason) {
        _offline = true;
        _reason = reason;
    }

    std::mutex _mutex;
    std::map<std::string, Entry> _entries;
    bool _offline = false;
    bool _warned = false;
    std::string _reason;
    std::optional<std::string> _legacy_in_file;
};

KeyVault& vault() {
    static KeyVault* v = new KeyVault(); // never destroyed: its worker threads may outlive main
    return *v;
}

std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

json to_json(const Config& cfg, const std::optional<std::string>& legacy_key) {
    json doc = json::object();
    for (const auto& f : fields()) {
        if (std::string_view(f.key) == KEY_FIELD) {
            if (legacy_key) {
                doc[f.key] = *legacy_key; // the store could not take it yet: leave the user's file as it was
            }
            continue;
        }
        doc[f.key] = f.get(cfg);
    }
    return doc;
}

// Writes config.json only; the key is the caller's business.
void write_config_file(const fs::path& path, const Config& cfg, const std::optional<std::string>& legacy_key) {
    json_file::write(path, to_json(cfg, legacy_key), json_file::NonAscii::escaped);
}

fs::path ensure_config_path() {
    fs::path path = config_path();
    ensure_dir(path.parent_path());
    return path;
}

// Takes the file's values over the defaults. Returns the legacy key, if any.
std::optional<std::string> merge(Config& cfg, const json& doc) {
    std::optional<std::string> legacy;
    for (const auto& [key, value] : doc.items()) {
        const Field* f = find_field(key);
        if (f == nullptr) {
            continue; // written by another version: dropped at the next save
        }
        if (!f->set(cfg, value)) {
            log()->warn("Config value for {} is not {} — using the default", quote(key), f->expected);
            f->set(cfg, f->get(Config{}));
        }
    }
    if (cfg.local_timeout_secs < 1 || cfg.local_timeout_secs > MAX_LOCAL_TIMEOUT_SECS) {
        log()->warn("Config value for 'local_timeout_secs' is not between 1 and {} — using the default",
                    MAX_LOCAL_TIMEOUT_SECS);
        cfg.local_timeout_secs = DEFAULT_LOCAL_TIMEOUT_SECS;
    }
    if (!cfg.groq_api_key.empty()) {
        legacy = cfg.groq_api_key;
    }
    cfg.groq_api_key.clear();
    return legacy;
}

} // namespace

fs::path config_path() {
    return user_config_dir() / CONFIG_FILE_NAME;
}

Config load_config() {
    Config cfg;
    std::optional<std::string> legacy;
    try {
        fs::path path = ensure_config_path();
        auto doc = json_file::read(path);
        if (!doc) {
            cfg.is_first_run = true;
            std::lock_guard lock(save_mutex());
            try {
                // Only the file: a key the store already holds must survive a lost config.json.
                write_config_file(path, cfg, std::nullopt);
                log()->info("Config not found — wrote defaults to {}", path.string());
            } catch (const std::exception& e) {
                log()->warn("Failed to save config: {}", e.what());
            }
        } else if (!doc->is_object()) {
            json_file::mark_unreadable(path);
            throw Error(std::string("expected a JSON object, found ") + doc->type_name() + " in " + path.string());
        } else {
            Config merged;
            legacy = merge(merged, *doc);
            cfg = std::move(merged);
        }
    } catch (const std::exception& e) {
        log()->warn("Failed to load config ({}) — using defaults", e.what());
        cfg = Config{};
        legacy.reset();
    }

    vault().set_legacy_in_file(legacy);
    if (auto stored = vault().read(KEY_FIELD); stored && !stored->empty()) {
        cfg.groq_api_key = *stored;
    } else if (legacy) {
        cfg.groq_api_key = *legacy;
    }
    for (const SecretField& secret : SECRET_FIELDS) {
        if (std::string_view(secret.account) != KEY_FIELD) {
            cfg.*secret.member = vault().read(secret.account).value_or(std::string());
        }
    }

    if (const char* env = std::getenv("GROQ_API_KEY"); env != nullptr && *env != '\0') {
        cfg.groq_api_key = env;
    }
    return cfg;
}

void save_config(const Config& cfg) {
    std::lock_guard lock(save_mutex());
    try {
        fs::path path = ensure_config_path();
        // A key taken from the environment serves this process only: the
        // store keeps the user's own key.
        const char* env = std::getenv("GROQ_API_KEY");
        const bool from_environment = env != nullptr && *env != '\0' && cfg.groq_api_key == env;
        const bool stored = !from_environment && vault().write(KEY_FIELD, cfg.groq_api_key);
        for (const SecretField& secret : SECRET_FIELDS) {
            if (std::string_view(secret.account) != KEY_FIELD) {
                vault().write(secret.account, cfg.*secret.member);
            }
        }
        write_config_file(path, cfg, stored ? std::nullopt : vault().legacy_in_file());
        log()->debug("Config saved to {}", path.string());
    } catch (const std::exception& e) {
        log()->warn("Failed to save config: {}", e.what());
    }
}

} // namespace tessivo
