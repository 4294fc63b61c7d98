#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessivo::json_file {

using json = nlohmann::ordered_json;

// The deepest nesting of arrays and objects any document of this program or
// of its peers may have; a deeper one is treated as broken.
inline constexpr int MAX_DEPTH = 64;

// The program's store files (config.json, dictionary.json, stats.json,
// history.json) share one layout and one way of being read and replaced.
// Any thread; the functions keep no state except which files were unreadable.

// How a store file writes the characters outside ASCII: as \u escapes
// (surrogate pairs beyond the 16-bit range) or as they are (UTF-8).
enum class NonAscii { escaped, kept };

// Two-space indentation, members in order, no newline after the last brace;
// characters outside ASCII as `non_ascii` says. Invalid UTF-8 becomes U+FFFD.
std::string dump(const json& value, NonAscii non_ascii);

// Parses JSON text nested at most MAX_DEPTH levels deep, in time and memory
// linear in its size. A key given twice keeps its first place and its last
// value. Throws tessivo::Error saying where and what the fault is (byte
// offset, kind); the message never quotes the text.
json parse(std::string_view text);

// The same for a document that should be an array, without holding it whole:
// each element of the top-level array goes to `on_element` as soon as it is
// complete. Returns the type name of the top level ("array" when it is one;
// for anything else `on_element` is never called). Throws like parse.
std::string parse_elements(std::string_view text, const std::function<void(json&&)>& on_element);

// The same, returning nullopt instead of throwing: for a peer's answer.
std::optional<json> try_parse(std::string_view text);

// Reads and parses `path` (a regular file of at most `max_bytes`). Returns
// nullopt when the file does not exist. Throws tessivo::Error (message: what
// went wrong, with the path) when the file cannot be read or is not valid
// JSON; the path is then remembered as unreadable (see mark_unreadable).
// Temporaries left by an earlier, killed save of the file are removed first.
std::optional<json> read(const std::filesystem::path& path, std::uint64_t max_bytes = std::uint64_t{64} << 20);

// Remembers that the file at `path` held content its store could not use, so
// that the next write first keeps it as <name>.bak.
void mark_unreadable(const std::filesystem::path& path);

// Replaces `path` atomically with dump(value, non_ascii). When the file was
// found unreadable earlier in this process, it is first copied to <name>.bak
// (once). Throws tessivo::Error on failure; the old file is then untouched.
void write(const std::filesystem::path& path, const json& value, NonAscii non_ascii);

// Appends a member to an object without looking for an equal key (the caller
// knows the keys are distinct): keeps building a large object linear.
void append_member(json& object, std::string key, json value);

} // namespace tessivo::json_file
