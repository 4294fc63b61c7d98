#pragma once

#include <Qt>

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

class QKeyEvent;

// Turning key events into hotkey strings ("ctrl+shift+space"): key symbols
// are the X11 key-symbol names, compared lower-cased. Pure functions.
namespace tessivo::ui::settings::hotkey {

inline constexpr std::array<std::pair<std::string_view, std::string_view>, 15> MODIFIER_KEY_ALIASES{{
    {"control_l", "ctrl"},
    {"control_r", "ctrl"},
    {"shift_l", "shift"},
    {"shift_r", "shift"},
    {"alt_l", "alt"},
    {"alt_r", "alt"},
    {"option_l", "alt"},
    {"option_r", "alt"},
    {"meta_l", "win"},
    {"meta_r", "win"},
    {"super_l", "win"},
    {"super_r", "win"},
    {"win_l", "win"},
    {"win_r", "win"},
    {"command", "win"},
}};

inline constexpr std::array<std::string_view, 4> MODIFIER_ORDER{"ctrl", "shift", "alt", "win"};

inline constexpr const char* CAPTURE_PROMPT = "Press a key combo…";

// The modifier name of a lower-cased key symbol, or nothing.
std::optional<std::string> modifier_alias(std::string_view symbol);

// The X11 key-symbol name of a key: from the native key symbol when the
// platform reports one (which tells left from right modifiers), else from
// Qt's key code and the keypad flag ("Control_L", "Return", "KP_Enter", "F5", "a").
std::string key_symbol(int qt_key, Qt::KeyboardModifiers modifiers, unsigned native_keysym = 0);
std::string key_symbol(const QKeyEvent& event);

// The key part of a hotkey string, lower-cased; nothing for a modifier.
std::optional<std::string> normalize_hotkey_key(std::string_view symbol);

// X11 modifier-state bits -> names: 4 ctrl, 1 shift, 8 alt. No bit yields "win".
std::set<std::string> modifier_names_from_state(unsigned state);
// Qt's modifiers as X11 state bits.
unsigned x11_state(Qt::KeyboardModifiers modifiers);

// The modifiers present, in MODIFIER_ORDER, then the key, joined with "+".
std::string join_hotkey(const std::set<std::string>& modifiers, const std::string& key);

} // namespace tessivo::ui::settings::hotkey
