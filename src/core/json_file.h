#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace tessivo::json_file {

using json = nlohmann::ordered_json;

// The program's store files (config.json, dictionary.json, stats.json,
// history.json) share one layout and one way of being read and replaced.
// Any thread; the functions keep no state except which files were unreadable.

// Two-space indentation, members in order, no newline after the last brace;
// `ensure_ascii` writes every character outside ASCII as a \u escape
// (surrogate pairs beyond the 16-bit range). Invalid UTF-8 becomes U+FFFD.
std::string dump(const json& value, bool ensure_ascii);

// Reads and parses `path`. Returns nullopt when the file does not exist.
// Throws tessivo::Error (message: what went wrong, with the path) when the
// file cannot be read or is not valid JSON; the path is then remembered as
// unreadable (see mark_unreadable).
std::optional<json> read(const std::filesystem::path& path);

// Remembers that the file at `path` held content its store could not use, so
// that the next write first keeps it as <name>.bak.
void mark_unreadable(const std::filesystem::path& path);

// Replaces `path` atomically with dump(value, ensure_ascii). When the file was
// found unreadable earlier in this process, it is first copied to <name>.bak
// (once). Throws tessivo::Error on failure; the old file is then untouched.
void write(const std::filesystem::path& path, const json& value, bool ensure_ascii);

} // namespace tessivo::json_file
