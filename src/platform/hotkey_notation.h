#pragma once

#include <array>
#include <compare>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessivo::platform {

// Identity of a key as the key listener reports it and as push-to-talk compares
// it: a named key ("ctrl", "ctrl_l", "alt_gr", "space", "f5", "insert", ...) or a
// character key identified by its character (UTF-8). A character key "enter" is
// not the named key "enter".
struct Key {
    enum class Kind { named, character };

    Kind kind = Kind::named;
    std::string name;

    static Key named_key(std::string name) { return {Kind::named, std::move(name)}; }
    static Key character(std::string text) { return {Kind::character, std::move(text)}; }

    // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 misreads the defaulted comparison
    auto operator<=>(const Key&) const = default;
};

// Readable form for log lines: named keys as "<ctrl_l>", characters as 'a'.
std::string to_string(const Key& key);
std::string to_string(const std::set<Key>& keys);

// The names of the combination listener's named keys.
inline constexpr std::array<std::string_view, 26> NAMED_KEYS = {
    "ctrl",  "shift", "alt", "cmd", "space", "enter", "tab", "backspace", "delete", "escape", "up",  "down", "left",
    "right", "f1",    "f2",  "f3",  "f4",    "f5",    "f6",  "f7",        "f8",     "f9",     "f10", "f11",  "f12"};

// The first steps of every reader of a hotkey string: lower-case it (also Latin,
// Greek and Cyrillic letters beyond ASCII), split it at every "+", trim white space from each part. Empty parts
// are kept (they match no key).
std::vector<std::string> split_hotkey(const std::string& hotkey);

// The Super key (the Windows or Command key) has several names: "win" (what
// the settings' key capture writes), "super", "meta" and "command" all mean
// "cmd". Every other part is returned unchanged.
std::string fold_modifier_name(const std::string& part);

// Hotkey string -> combination-listener syntax: named keys in angle brackets,
// other parts unchanged, joined by "+" in the given order
// ("Ctrl + Shift + Space" -> "<ctrl>+<shift>+<space>").
std::string convert_hotkey(const std::string& hotkey);

// Hotkey string -> the push-to-talk combination set. ctrl, shift, alt, cmd and
// space name the generic keys; every other part is the character key of its text.
std::set<Key> parse_ptt_keys(const std::string& hotkey);

// Folds side-specific modifiers to their generic key (left/right Control ->
// ctrl, left/right Shift -> shift, left/right Alt and AltGr -> alt); every other
// key is returned unchanged.
Key normalize_key(const Key& key);

} // namespace tessivo::platform
