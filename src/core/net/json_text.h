#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// JSON helpers shared by the network peers: the rule flags in the peers'
// documents are read with, and the compact ASCII text they are written in.
namespace tessivo::json_text {

using json = nlohmann::ordered_json;

// A member read as a flag: false, null, 0, 0.0, "" and an empty array or
// object are false; every other value is true.
bool as_flag(const json& value);

// One-line JSON text with ", " between members and ": " after each key; every
// character outside printable ASCII is written as a \uXXXX escape (lower-case
// hex; above U+FFFF as its UTF-16 surrogate pair), so the text is pure ASCII.
// Invalid UTF-8 in a string becomes U+FFFD.
std::string dump_ascii(const json& value);

// The quoted form of any value for log lines: strings as tessivo::quote,
// everything else as compact JSON (null, true, false, 3, [1, 2]).
std::string quote(const json& value);

// Decodes the UTF-8 sequence starting at `i` and moves `i` past it; an
// invalid sequence gives U+FFFD and moves on by one byte.
char32_t next_code_point(std::string_view text, size_t& i);

// The value as text: strings unchanged, null as "", anything else as compact JSON.
std::string as_text(const json& value);

} // namespace tessivo::json_text
