/*
 * Turns a stored hotkey into display text and builds on it the sentences that tell the user how to
 * start and end a recording in each mode.
 */
#include "ui/hotkey_text.h"

#include <cctype>

namespace tessivo::ui {

namespace {

std::string key_name(const std::string& key) {
    if (key == "win" || key == "super" || key == "cmd") {
        return key == "cmd" ? "Cmd" : "Super";
    }
    if (key == "pgup") {
        return "Page Up";
    }
    if (key == "pgdn") {
        return "Page Down";
    }
    // Other keys only get their first byte in upper case: "f5" becomes "F5", and an empty key
    // stays empty.
    std::string name = key;
    if (!name.empty()) {
        name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    }
    return name;
}

} // namespace

std::string hotkey_display(const std::string& hotkey) {
    if (hotkey.empty()) {
        return "the hotkey";
    }
    std::string out;
    std::size_t begin = 0;
    // The bound includes size() so that a trailing plus still yields its empty last key: for "a+",
    // begin reaches 2, substr(2) is legal and empty, and the result is "A+".
    while (begin <= hotkey.size()) {
        const auto plus = hotkey.find('+', begin);
        const std::string key = hotkey.substr(begin, plus == std::string::npos ? std::string::npos : plus - begin);
        out += (out.empty() ? "" : "+") + key_name(key);
        if (plus == std::string::npos) {
            break;
        }
        begin = plus + 1;
    }
    return out;
}

std::string dictate_instruction(const std::string& hotkey, HotkeyMode mode) {
    return (mode == HotkeyMode::push_to_talk ? "Hold " : "Press ") + hotkey_display(hotkey) + " and say something";
}

std::string dictate_ending(HotkeyMode mode) {
    return mode == HotkeyMode::push_to_talk ? "Let go of it when you are done." : "Press it again when you are done.";
}

std::string first_use_hint(const std::string& hotkey, HotkeyMode mode) {
    return (mode == HotkeyMode::push_to_talk ? "Hold " : "Press ") + hotkey_display(hotkey) + " to dictate";
}

} // namespace tessivo::ui
