/*
 * Turns hotkey text such as "Ctrl+Space" into the forms the listeners need. Both converters start
 * from the same split into lower-case, trimmed parts: one joins the parts again with named keys in
 * angle brackets, the other builds a set of Key values. The rest folds sided modifiers together
 * and prints keys for log lines.
 */
#include "platlib/hotkey_notation.h"

#include <algorithm>
#include <map>

namespace tessivo::platform {

std::string to_string(const Key& key) {
    return key.kind == Key::Kind::named ? "<" + key.name + ">" : "'" + key.name + "'";
}

std::string to_string(const std::set<Key>& keys) {
    std::string out = "{";
    for (const Key& key : keys) {
        // A size above 1 means a key already follows the opening brace.
        if (out.size() > 1)
            out += ", ";
        out += to_string(key);
    }
    return out + "}";
}

std::vector<std::string> split_hotkey(const std::string& hotkey) {
    std::string lower = hotkey;
    // Only ASCII letters are folded; bytes of multi-byte UTF-8 characters pass through unchanged,
    // whatever the locale.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    std::vector<std::string> parts;
    size_t begin = 0;
    while (true) {
        size_t end = lower.find('+', begin);
        std::string part = lower.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        const char* space = " \t\r\n\f\v";
        size_t first = part.find_first_not_of(space);
        // Blank parts are kept as empty strings: "ctrl+" yields "ctrl" and "", and an empty hotkey
        // yields one empty part.
        parts.push_back(first == std::string::npos ? "" : part.substr(first, part.find_last_not_of(space) - first + 1));
        if (end == std::string::npos)
            return parts;
        begin = end + 1;
    }
}

std::string _convert_hotkey(const std::string& hotkey) {
    std::string out;
    for (const std::string& part : split_hotkey(hotkey)) {
        if (!out.empty())
            out += "+";
        bool named = std::find(NAMED_KEYS.begin(), NAMED_KEYS.end(), part) != NAMED_KEYS.end();
        out += named ? "<" + part + ">" : part;
    }
    return out;
}

std::set<Key> _parse_ptt_keys(const std::string& hotkey) {
    static const std::set<std::string> generic = {"ctrl", "shift", "alt", "cmd", "space"};
    std::set<Key> keys;
    // The lookup is finished before the part is moved from. Order and repeats vanish in the set,
    // so "ctrl+ctrl" is one key.
    for (std::string& part : split_hotkey(hotkey))
        keys.insert(generic.contains(part) ? Key::named_key(std::move(part)) : Key::character(std::move(part)));
    return keys;
}

// Folds the left and right variants into the generic name that _parse_ptt_keys produces, so
// "ctrl_r" becomes "ctrl"; character keys and other names come back unchanged.
Key _normalize_key(const Key& key) {
    static const std::map<std::string, std::string> folds = {
        {"ctrl_l", "ctrl"}, {"ctrl_r", "ctrl"}, {"shift_l", "shift"}, {"shift_r", "shift"},
        {"alt_l", "alt"},   {"alt_r", "alt"},   {"alt_gr", "alt"}};
    if (key.kind == Key::Kind::named) {
        auto it = folds.find(key.name);
        if (it != folds.end())
            return Key::named_key(it->second);
    }
    return key;
}

} // namespace tessivo::platform
