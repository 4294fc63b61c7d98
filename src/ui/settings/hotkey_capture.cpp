/*
 * Turns a key press into the parts of a hotkey string and joins them. A key code is first given an
 * X11-style symbol name, which is then either recognised as a modifier or reduced to the
 * lower-case key part. Held modifiers take a second path, from Qt's flags through X11 state bits
 * to names. Both paths meet in join_hotkey, and the only data kept between calls are constant
 * lookup tables.
 */
#include "ui/settings/hotkey_capture.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QString>

#include <algorithm>
#include <map>

namespace tessivo::ui::settings::hotkey {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The parameter is unsigned char because tolower is undefined for negative values, which bytes
    // above 127 would be as plain char on many platforms.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Native key symbols that Qt folds into one key code.
const std::map<unsigned, std::string_view>& native_names() {
    // Built on the first call and shared afterwards. The views point at string literals, so they
    // stay valid for the whole run.
    static const std::map<unsigned, std::string_view> names{
        {0xffe1, "Shift_L"}, {0xffe2, "Shift_R"}, {0xffe3, "Control_L"}, {0xffe4, "Control_R"},
        {0xffe7, "Meta_L"},  {0xffe8, "Meta_R"},  {0xffe9, "Alt_L"},     {0xffea, "Alt_R"},
        {0xffeb, "Super_L"}, {0xffec, "Super_R"}, {0xff8d, "KP_Enter"},
    };
    return names;
}

// Names for Qt key codes when neither the native symbol nor the keypad table has decided. Qt has
// one code for both Shift keys, so a modifier arriving here gets its left-hand name; both sides
// share one alias, so the hotkey does not change.
const std::map<int, std::string_view>& named_keys() {
    static const std::map<int, std::string_view> names{
        {Qt::Key_Escape, "Escape"},
        {Qt::Key_Tab, "Tab"},
        {Qt::Key_Backtab, "ISO_Left_Tab"},
        {Qt::Key_Backspace, "BackSpace"},
        {Qt::Key_Return, "Return"},
        {Qt::Key_Enter, "KP_Enter"},
        {Qt::Key_Insert, "Insert"},
        {Qt::Key_Delete, "Delete"},
        {Qt::Key_Pause, "Pause"},
        {Qt::Key_Print, "Print"},
        {Qt::Key_Home, "Home"},
        {Qt::Key_End, "End"},
        {Qt::Key_Left, "Left"},
        {Qt::Key_Up, "Up"},
        {Qt::Key_Right, "Right"},
        {Qt::Key_Down, "Down"},
        {Qt::Key_PageUp, "Prior"},
        {Qt::Key_PageDown, "Next"},
        {Qt::Key_Shift, "Shift_L"},
        {Qt::Key_Control, "Control_L"},
        {Qt::Key_Meta, "Meta_L"},
        {Qt::Key_Alt, "Alt_L"},
        {Qt::Key_AltGr, "ISO_Level3_Shift"},
        {Qt::Key_CapsLock, "Caps_Lock"},
        {Qt::Key_NumLock, "Num_Lock"},
        {Qt::Key_ScrollLock, "Scroll_Lock"},
        {Qt::Key_Super_L, "Super_L"},
        {Qt::Key_Super_R, "Super_R"},
        {Qt::Key_Menu, "Menu"},
        {Qt::Key_Hyper_L, "Hyper_L"},
        {Qt::Key_Hyper_R, "Hyper_R"},
        {Qt::Key_Clear, "Clear"},
        {Qt::Key_Space, "space"},
        {Qt::Key_Exclam, "exclam"},
        {Qt::Key_QuoteDbl, "quotedbl"},
        {Qt::Key_NumberSign, "numbersign"},
        {Qt::Key_Dollar, "dollar"},
        {Qt::Key_Percent, "percent"},
        {Qt::Key_Ampersand, "ampersand"},
        {Qt::Key_Apostrophe, "apostrophe"},
        {Qt::Key_ParenLeft, "parenleft"},
        {Qt::Key_ParenRight, "parenright"},
        {Qt::Key_Asterisk, "asterisk"},
        {Qt::Key_Plus, "plus"},
        {Qt::Key_Comma, "comma"},
        {Qt::Key_Minus, "minus"},
        {Qt::Key_Period, "period"},
        {Qt::Key_Slash, "slash"},
        {Qt::Key_Colon, "colon"},
        {Qt::Key_Semicolon, "semicolon"},
        {Qt::Key_Less, "less"},
        {Qt::Key_Equal, "equal"},
        {Qt::Key_Greater, "greater"},
        {Qt::Key_Question, "question"},
        {Qt::Key_At, "at"},
        {Qt::Key_BracketLeft, "bracketleft"},
        {Qt::Key_Backslash, "backslash"},
        {Qt::Key_BracketRight, "bracketright"},
        {Qt::Key_AsciiCircum, "asciicircum"},
        {Qt::Key_Underscore, "underscore"},
        {Qt::Key_QuoteLeft, "grave"},
        {Qt::Key_BraceLeft, "braceleft"},
        {Qt::Key_Bar, "bar"},
        {Qt::Key_BraceRight, "braceright"},
        {Qt::Key_AsciiTilde, "asciitilde"},
    };
    return names;
}

// Keypad keys as X11 names them (with Num Lock on for the digits).
const std::map<int, std::string_view>& keypad_keys() {
    // Consulted only when the keypad flag is set, so Qt::Key_Plus is "KP_Add" here but "plus" in
    // the general table.
    static const std::map<int, std::string_view> names{
        {Qt::Key_Enter, "KP_Enter"},     {Qt::Key_Plus, "KP_Add"},
        {Qt::Key_Minus, "KP_Subtract"},  {Qt::Key_Asterisk, "KP_Multiply"},
        {Qt::Key_Slash, "KP_Divide"},    {Qt::Key_Period, "KP_Decimal"},
        {Qt::Key_Comma, "KP_Separator"}, {Qt::Key_Equal, "KP_Equal"},
        {Qt::Key_Home, "KP_Home"},       {Qt::Key_End, "KP_End"},
        {Qt::Key_Left, "KP_Left"},       {Qt::Key_Right, "KP_Right"},
        {Qt::Key_Up, "KP_Up"},           {Qt::Key_Down, "KP_Down"},
        {Qt::Key_PageUp, "KP_Prior"},    {Qt::Key_PageDown, "KP_Next"},
        {Qt::Key_Insert, "KP_Insert"},   {Qt::Key_Delete, "KP_Delete"},
        {Qt::Key_Clear, "KP_Begin"},
    };
    return names;
}

} // namespace

std::optional<std::string> modifier_alias(std::string_view symbol) {
    // The comparison is exact and the table is lower-case: "control_r" gives "ctrl", while
    // "Control_R" gives nothing.
    for (const auto& [key, name] : MODIFIER_KEY_ALIASES) {
        if (key == symbol) {
            return std::string(name);
        }
    }
    return std::nullopt;
}

std::string key_symbol(int qt_key, Qt::KeyboardModifiers modifiers, unsigned native_keysym) {
    // The native symbol is tried first because Qt's code no longer tells left from right. Zero,
    // the default, and symbols outside the table fall through to the key code.
    if (auto it = native_names().find(native_keysym); it != native_names().end()) {
        return std::string(it->second);
    }
    // Must come before the general digit check, or keypad 5 would return "5" instead of "KP_5".
    // Keypad keys without an entry go on to the checks below.
    if (modifiers.testFlag(Qt::KeypadModifier)) {
        if (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9) {
            return "KP_" + std::to_string(qt_key - Qt::Key_0);
        }
        if (auto it = keypad_keys().find(qt_key); it != keypad_keys().end()) {
            return std::string(it->second);
        }
    }
    if (qt_key >= Qt::Key_F1 && qt_key <= Qt::Key_F35) {
        // Qt numbers the function keys consecutively, so F5 is four past F1 and the added 1 gives
        // "F5".
        return "F" + std::to_string(qt_key - Qt::Key_F1 + 1);
    }
    if ((qt_key >= Qt::Key_A && qt_key <= Qt::Key_Z) || (qt_key >= Qt::Key_0 && qt_key <= Qt::Key_9)) {
        // Qt's codes for these keys are the ASCII codes of the digits and capital letters, so
        // Key_A (65) becomes "a" whether or not Shift is held.
        return std::string(1, static_cast<char>(std::tolower(qt_key)));
    }
    if (auto it = named_keys().find(qt_key); it != named_keys().end()) {
        return std::string(it->second);
    }
    // Anything else: Qt's own name of the key (for other letters, the letter).
    return QKeySequence(qt_key).toString(QKeySequence::PortableText).toLower().toStdString();
}

std::string key_symbol(const QKeyEvent& event) {
    // On X11 the native virtual key is the key symbol by which the native table is keyed.
    return key_symbol(event.key(), event.modifiers(), event.nativeVirtualKey());
}

std::optional<std::string> normalize_hotkey_key(std::string_view symbol) {
    // Lower-casing comes first because the alias lookup and the comparisons below expect it.
    std::string k = lower(symbol);
    if (modifier_alias(k)) {
        return std::nullopt;
    }
    if (k == "esc" || k == "escape") {
        return "escape";
    }
    if (k == "return") {
        return "enter";
    }
    // Searching from position 0 only makes this a prefix test. "KP_5" becomes "5" and "KP_Enter"
    // becomes "enter", the same as the main keys, but "KP_Add" becomes "add", which differs from
    // "plus".
    if (k.rfind("kp_", 0) == 0) {
        k = k.substr(3);
    }
    return k;
}

std::set<std::string> modifier_names_from_state(unsigned state) {
    std::set<std::string> names;
    // Bits are tested one by one, so 5 (4 + 1) gives ctrl and shift; other bits are ignored.
    if (state & 4U) {
        names.insert("ctrl");
    }
    if (state & 1U) {
        names.insert("shift");
    }
    if (state & 8U) {
        names.insert("alt");
    }
    return names;
}

// Uses the same bits that modifier_names_from_state reads. Meta sets none, so "win" can only come
// from the symbol of the pressed key through modifier_alias.
unsigned x11_state(Qt::KeyboardModifiers modifiers) {
    unsigned state = 0;
    if (modifiers.testFlag(Qt::ShiftModifier)) {
        state |= 1U;
    }
    if (modifiers.testFlag(Qt::ControlModifier)) {
        state |= 4U;
    }
    if (modifiers.testFlag(Qt::AltModifier)) {
        state |= 8U;
    }
    return state;
}

std::string join_hotkey(const std::set<std::string>& modifiers, const std::string& key) {
    std::string out;
    // The set iterates alphabetically, so the fixed order is walked instead: {alt, ctrl} with "f5"
    // gives "ctrl+alt+f5". Names outside that order are left out, and no modifiers gives the bare
    // key.
    for (std::string_view name : MODIFIER_ORDER) {
        if (modifiers.count(std::string(name))) {
            out += std::string(name) + "+";
        }
    }
    return out + key;
}

} // namespace tessivo::ui::settings::hotkey
