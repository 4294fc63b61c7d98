/*
 * Turns a user's hotkey string into the two forms the listeners need and keeps key names
 * comparable. convert_hotkey and parse_ptt_keys both start with split_hotkey and
 * fold_modifier_name, so spelling, case and spacing are treated alike in toggle and push-to-talk
 * mode. normalize_key works from the other side and reduces side-specific keys to the generic
 * names those sets hold.
 */
#include "platform/hotkey_notation.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

namespace tessivo::platform {

std::string to_string(const Key& key) {
    return key.kind == Key::Kind::named ? "<" + key.name + ">" : "'" + key.name + "'";
}

std::string to_string(const std::set<Key>& keys) {
    std::string out = "{";
    for (const Key& key : keys) {
        if (out.size() > 1)
            out += ", ";
        out += to_string(key);
    }
    return out + "}";
}

namespace {

// Lower case of one code point for the scripts a keyboard key is commonly named
// in (Latin, Greek, Cyrillic); other code points are returned unchanged.
char32_t to_lower(char32_t c) {
    // These blocks keep lower case 0x20 above upper case; U+00D7 is the multiplication sign and
    // U+03A2 is unassigned, so both are left out.
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F))
        return c + 0x20;
    if (c >= 0x400 && c <= 0x40F)
        return c + 0x50;
    // Here capitals and small letters alternate, but the parity of the capital differs between
    // blocks: U+0100 becomes U+0101, while U+0139 becomes U+013A.
    bool even_upper = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if ((even_upper && c % 2 == 0) || (odd_upper && c % 2 == 1))
        return c + 1;
    return c;
}

// Covers code points up to U+FFFF, which is enough here: lower_case passes in only values decoded
// from two bytes, below U+0800.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Lower-cases UTF-8 text; bytes that are not part of a two-byte sequence pass through unchanged.
std::string lower_case(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += char(to_lower(b));
        } else if ((b >> 5) == 0x6 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) >> 6) == 0x2) {
            char32_t c = (char32_t(b & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            append_utf8(out, to_lower(c));
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::vector<std::string> split_hotkey(const std::string& hotkey) {
    std::string lower = lower_case(hotkey);
    std::vector<std::string> parts;
    size_t begin = 0;
    // The last part is pushed before the return, so the result has at least one element: "" gives
    // one empty part, and "ctrl++" gives ctrl and two empty ones.
    while (true) {
        size_t end = lower.find('+', begin);
        std::string part = lower.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const char* space = " \t\r\n\f\v";
        size_t first = part.find_first_not_of(space);
        parts.push_back(first == std::string::npos ? "" : part.substr(first, part.find_last_not_of(space) - first + 1));
        if (end == std::string::npos)
            return parts;
        begin = end + 1;
    }
}

std::string fold_modifier_name(const std::string& part) {
    static const std::set<std::string> super_names = {"win", "super", "meta", "command"};
    return super_names.contains(part) ? "cmd" : part;
}

std::string convert_hotkey(const std::string& hotkey) {
    std::string out;
    for (const std::string& raw : split_hotkey(hotkey)) {
        const std::string part = fold_modifier_name(raw);
        if (!out.empty())
            out += "+";
        // The lookup follows the folding, so "Win+E" becomes "<cmd>+e".
        bool named = std::find(NAMED_KEYS.begin(), NAMED_KEYS.end(), part) != NAMED_KEYS.end();
        out += named ? "<" + part + ">" : part;
    }
    return out;
}

std::set<Key> parse_ptt_keys(const std::string& hotkey) {
    static const std::set<std::string> generic = {"ctrl", "shift", "alt", "cmd", "space"};
    std::set<Key> keys;
    for (const std::string& raw : split_hotkey(hotkey)) {
        std::string part = fold_modifier_name(raw);
        // Duplicates merge in the set: "win+super+a" yields the named key cmd and the character
        // key a.
        keys.insert(generic.contains(part) ? Key::named_key(std::move(part)) : Key::character(std::move(part)));
    }
    return keys;
}

Key normalize_key(const Key& key) {
    static const std::map<std::string, std::string> folds = {
        {"ctrl_l", "ctrl"}, {"ctrl_r", "ctrl"}, {"shift_l", "shift"}, {"shift_r", "shift"},
        {"alt_l", "alt"},   {"alt_r", "alt"},   {"alt_gr", "alt"}};
    // Only named keys fold; a character key whose text happens to be "ctrl_l" stays as it is.
    if (key.kind == Key::Kind::named) {
        auto it = folds.find(key.name);
        if (it != folds.end())
            return Key::named_key(it->second);
    }
    return key;
}

} // namespace tessivo::platform
