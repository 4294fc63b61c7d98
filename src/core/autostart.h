#pragma once

#include <filesystem>
#include <string>

// Starting the program when the user logs in, through an XDG autostart entry
// (tessivo.desktop in the autostart folder beside the per-user configuration
// folder, ~/.config/autostart by default). The entry's presence is the
// setting; nothing is kept in config.json. Any thread.
namespace tessivo::autostart {

inline constexpr const char* ENTRY_NAME = "tessivo.desktop";

// Whether this system starts programs from XDG autostart entries (Linux).
bool supported();

std::filesystem::path entry_path();

// Whether the entry exists.
bool enabled();

// Writes the entry (privately and atomically) so that `executable` starts at
// login, or removes it. Throws tessivo::Error on failure.
void set_enabled(bool on, const std::filesystem::path& executable);

// The entry's text for `executable` (the Exec line quoted as desktop entries
// require).
std::string entry_text(const std::filesystem::path& executable);

} // namespace tessivo::autostart
