#pragma once

#include <filesystem>

namespace tessivo {

// The name under which the per-user directories are looked up.
inline constexpr const char* APP_DIR_NAME = "Tessivo";

// Per-user directories for APP_DIR_NAME. On Linux these follow the XDG base
// directories ($XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME, falling back
// to ~/.config, ~/.local/share, ~/.cache); on Windows %APPDATA% / %LOCALAPPDATA%;
// on macOS ~/Library/Application Support and ~/Library/Caches.
// These only compute the path; ensure_dir creates it.
std::filesystem::path user_config_dir();
std::filesystem::path user_data_dir();
std::filesystem::path user_cache_dir();

// Creates `dir` with missing parents and returns it. `dir` itself is made
// private to its owner (0700), also when it already existed with wider
// permissions. Throws tessivo::Error on failure.
const std::filesystem::path& ensure_dir(const std::filesystem::path& dir);

} // namespace tessivo
