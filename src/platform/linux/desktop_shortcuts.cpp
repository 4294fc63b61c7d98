/*
 * Translates a hotkey string into the spellings that desktops, window managers and the global
 * shortcuts portal use, and decides whether this process takes its hotkey through that portal or
 * an X11 grab. parse separates modifiers from keys, the MODIFIERS table and keysym_name supply the
 * spellings, and joined assembles them; same_trigger goes the other way and compares a desktop's
 * description with the hotkey. wayland_hotkey_notice combines the session kind with binding_hint
 * to tell the user what to configure. The only state that changes is the path choice, settled on
 * the first call to linux_hotkey_path.
 */
#include "platform/linux/desktop_shortcuts.h"

#include "platform/contracts/hotkey_listener.h"
#include "platform/hotkey_notation.h"
#include "platform/linux/portal_bus.h"
#include "platform/linux/portal_hotkey_listener.h"

#include "core/logging.h"

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

namespace tessivo::platform {

namespace {

// One modifier in each spelling the output needs; joined picks a column through a pointer to
// member.
struct Modifier {
    std::string_view name;   // in the hotkey notation
    std::string_view portal; // freedesktop shortcuts notation
    std::string_view shown;  // as desktop settings show it
    std::string_view sway;
    std::string_view hyprland;
};

// The row order is the output order: "shift+ctrl+a" becomes CTRL+SHIFT+a for the portal. The first
// column must hold the names fold_modifier_name returns, or parse would file the modifier under
// the keys.
constexpr std::array<Modifier, 4> MODIFIERS = {{
    {"ctrl", "CTRL", "Ctrl", "Ctrl", "CTRL"},
    {"alt", "ALT", "Alt", "Mod1", "ALT"},
    {"shift", "SHIFT", "Shift", "Shift", "SHIFT"},
    {"cmd", "LOGO", "Super", "Mod4", "SUPER"},
}};

// Named keys of the hotkey notation -> keysym names.
const std::map<std::string, std::string>& named_keysyms() {
    static const std::map<std::string, std::string> names = {
        {"space", "space"},   {"enter", "Return"},  {"tab", "Tab"},      {"backspace", "BackSpace"},
        {"delete", "Delete"}, {"escape", "Escape"}, {"up", "Up"},        {"down", "Down"},
        {"left", "Left"},     {"right", "Right"},   {"insert", "Insert"}};
    return names;
}

// Tries the named table first, then function keys, then xkbcommon's own names, and last the
// character itself. Text that fits none of these, such as an empty or unknown longer part, comes
// back unchanged.
std::string keysym_name(const std::string& part) {
    const auto& named = named_keysyms();
    if (auto it = named.find(part); it != named.end()) {
        return it->second;
    }
    // Parts arrive in lower case but keysym names are case-sensitive, so f5 becomes F5; the length
    // limit leaves the letter f to the lookup below.
    if (part.size() >= 2 && part.size() <= 3 && part[0] == 'f' &&
        std::all_of(part.begin() + 1, part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return "F" + part.substr(1);
    }
    // One character: the keysym that types it ("," -> "comma", "ä" -> "adiaeresis").
    const xkb_keysym_t sym = xkb_keysym_from_name(part.c_str(), XKB_KEYSYM_NO_FLAGS);
    if (sym != XKB_KEY_NoSymbol) {
        return part;
    }
    std::u32string code_points;
    for (size_t i = 0; i < part.size();) {
        const auto c = static_cast<unsigned char>(part[i]);
        // The lead byte gives the length, and 0x7f >> length masks off its marker bits. For "ä",
        // bytes C3 A4, the result is 3 << 6 | 0x24 = 0xE4.
        const int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
        char32_t cp = length == 1 ? c : c & (0x7f >> length);
        for (int k = 1; k < length && i + k < part.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(part[i + k]) & 0x3f);
        }
        code_points.push_back(cp);
        i += length;
    }
    if (code_points.size() == 1) {
        const xkb_keysym_t from_char = xkb_utf32_to_keysym(code_points[0]);
        char name[64];
        if (from_char != XKB_KEY_NoSymbol && xkb_keysym_get_name(from_char, name, sizeof name) > 0) {
            return name;
        }
    }
    return part;
}

// The set merges repeated modifiers, so "win+super+a" has cmd once; keys keep their order,
// duplicates and empty parts.
struct Parsed {
    std::set<std::string> modifiers; // hotkey-notation names
    std::vector<std::string> keys;   // the rest, as written
};

Parsed parse(const std::string& hotkey) {
    Parsed parsed;
    for (const std::string& raw : split_hotkey(hotkey)) {
        const std::string part = fold_modifier_name(raw);
        if (std::any_of(MODIFIERS.begin(), MODIFIERS.end(), [&](const Modifier& m) { return m.name == part; })) {
            parsed.modifiers.insert(part);
        } else {
            parsed.keys.push_back(part);
        }
    }
    return parsed;
}

template <class Field>
std::string joined(const Parsed& parsed, Field field, const std::string& separator, const std::string& key_separator) {
    std::string out;
    for (const Modifier& m : MODIFIERS) {
        if (parsed.modifiers.contains(std::string(m.name))) {
            out += std::string(m.*field) + separator;
        }
    }
    // Hyprland sets the key apart from the modifiers: "CTRL SHIFT " loses its last space and gains
    // ", ", giving "CTRL SHIFT, space". Without modifiers there is no separator to cut off, hence
    // the empty check before the resize.
    if (!out.empty() && key_separator != separator) {
        out.resize(out.size() - separator.size());
        out += key_separator;
    }
    for (size_t i = 0; i < parsed.keys.size(); ++i) {
        out += (i ? "+" : "") + keysym_name(parsed.keys[i]);
    }
    return out;
}

std::string lower(std::string text) {
    // The cast matters: std::tolower is undefined for most negative values, which bytes of UTF-8
    // text can be where char is signed.
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// A desktop's description of a trigger as a set of hotkey-notation names.
std::set<std::string> description_keys(const std::string& description) {
    // Desktops name the same key differently. The left-hand names are in lower case because flush
    // lowers a name before looking it up.
    static const std::map<std::string, std::string> aliases = {
        {"control", "ctrl"}, {"primary", "ctrl"}, {"logo", "cmd"},           {"super", "cmd"},    {"meta", "cmd"},
        {"win", "cmd"},      {"mod4", "cmd"},     {"mod1", "alt"},           {"return", "enter"}, {"esc", "escape"},
        {"del", "delete"},   {"ins", "insert"},   {"backspace", "backspace"}};
    std::set<std::string> keys;
    std::string part;
    auto flush = [&] {
        size_t begin = part.find_first_not_of(" \t<>");
        size_t end = part.find_last_not_of(" \t<>");
        std::string name = begin == std::string::npos ? "" : lower(part.substr(begin, end - begin + 1));
        if (auto it = aliases.find(name); it != aliases.end()) {
            name = it->second;
        }
        if (!name.empty()) {
            keys.insert(name);
        }
        part.clear();
    };
    for (char c : description) {
        // A plus sign separates only after some text; with nothing but blanks before it, it is the
        // key itself, so "Ctrl++" gives ctrl and +.
        if (c == '+' && !part.empty() && part.find_first_not_of(" \t") != std::string::npos) {
            flush();
        } else {
            part += c;
        }
    }
    flush();
    return keys;
}

} // namespace

std::string portal_trigger(const std::string& hotkey) {
    return joined(parse(hotkey), &Modifier::portal, "+", "+");
}

std::string readable_hotkey(const std::string& hotkey) {
    const Parsed parsed = parse(hotkey);
    std::string out;
    for (const Modifier& m : MODIFIERS) {
        if (parsed.modifiers.contains(std::string(m.name))) {
            out += std::string(m.shown) + "+";
        }
    }
    for (size_t i = 0; i < parsed.keys.size(); ++i) {
        std::string key = keysym_name(parsed.keys[i]);
        // Single letters are shown as capitals, so "ctrl+a" reads Ctrl+A; longer keysym names such
        // as comma stay as they are.
        if (key == "space") {
            key = "Space";
        } else if (key.size() == 1) {
            key = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
        }
        out += (i ? "+" : "") + key;
    }
    // With modifiers alone the last plus has no key after it: "ctrl+shift" must read Ctrl+Shift.
    if (parsed.keys.empty() && !out.empty()) {
        out.pop_back();
    }
    return out;
}

// Compares two sets of names, so order and repetition do not count. Names from the description are
// mapped back to the hotkey's own spelling: for "ctrl+," and "Ctrl+comma" both sides hold ctrl and
// the comma character. An empty part in the hotkey stays in the wanted set, and since descriptions
// yield no empty names, such a hotkey matches nothing.
bool same_trigger(const std::string& hotkey, const std::string& description) {
    std::set<std::string> wanted;
    const Parsed parsed = parse(hotkey);
    wanted.insert(parsed.modifiers.begin(), parsed.modifiers.end());
    for (const std::string& key : parsed.keys) {
        wanted.insert(lower(key));
    }
    std::set<std::string> got;
    for (const std::string& name : description_keys(description)) {
        // A key named by its keysym ("comma", "Return") counts as the same key.
        bool matched = false;
        for (const std::string& key : parsed.keys) {
            if (lower(keysym_name(key)) == name) {
                got.insert(lower(key));
                matched = true;
            }
        }
        if (!matched) {
            got.insert(name);
        }
    }
    return wanted == got;
}

std::string binding_hint(const std::string& current_desktop, const std::string& hotkey, HotkeyMode mode) {
    const bool push_to_talk = mode == HotkeyMode::push_to_talk;
    const std::string desktop = lower(current_desktop);
    const Parsed parsed = parse(hotkey);
    const std::string shown = readable_hotkey(hotkey);
    // Searches for a substring because XDG_CURRENT_DESKTOP can list several names, as in
    // "ubuntu:GNOME"; the first branch below that matches decides.
    auto has = [&](std::string_view name) { return desktop.find(name) != std::string::npos; };
    if (has("sway")) {
        const std::string keys = joined(parsed, &Modifier::sway, "+", "+");
        // Hold-to-talk needs two bindings on the same keys, one for the press and one for the
        // release.
        if (push_to_talk) {
            return "In the Sway configuration add \"bindsym " + keys +
                   " exec tessivo --start\" and \"bindsym --release " + keys +
                   " exec tessivo --stop\", then reload Sway.";
        }
        return "In the Sway configuration add \"bindsym " + keys + " exec tessivo --toggle\", then reload Sway.";
    }
    if (has("hyprland")) {
        const std::string keys = joined(parsed, &Modifier::hyprland, " ", ", ");
        if (push_to_talk) {
            return "In hyprland.conf add \"bind = " + keys + ", exec, tessivo --start\" and \"bindr = " + keys +
                   ", exec, tessivo --stop\".";
        }
        return "In hyprland.conf add \"bind = " + keys + ", exec, tessivo --toggle\".";
    }
    // Used by the two desktop branches that follow, whose text offers the toggle command even in
    // push-to-talk mode.
    const std::string release_note =
        push_to_talk ? " Desktop shortcuts there run a command only when a key is pressed, so hold-to-talk needs "
                       "Toggle mode: each press starts or stops a dictation."
                     : "";
    if (has("gnome") || has("unity") || has("cinnamon")) {
        return "In Settings › Keyboard › Keyboard Shortcuts › Custom Shortcuts, add the command \"tessivo --toggle\" "
               "with the shortcut " +
               shown + "." + release_note;
    }
    if (has("kde")) {
        return "In System Settings › Keyboard › Shortcuts, add a command \"tessivo --toggle\" with the shortcut " +
               shown + "." + release_note;
    }
    if (push_to_talk) {
        return "In the desktop's keyboard settings, bind " + shown +
               " to the command \"tessivo --start\" and its "
               "release to \"tessivo --stop\" (or use Toggle mode and bind \"tessivo --toggle\").";
    }
    return "In the desktop's keyboard settings, bind " + shown + " to the command \"tessivo --toggle\".";
}

std::string current_desktop() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return desktop != nullptr ? desktop : "";
}

std::string wayland_hotkey_notice(SessionKind kind, const std::string& hotkey, HotkeyMode mode) {
    const std::string hint = binding_hint(current_desktop(), hotkey, mode);
    switch (kind) {
    case SessionKind::wayland_with_xwayland:
        return "This desktop offers no global shortcuts to applications: the hotkey works only while an X11 "
               "window has the focus. To dictate from every application: " +
               hint;
    case SessionKind::wayland_without_xwayland:
        return "This desktop offers no global shortcuts to applications and has no XWayland: there is no "
               "hotkey. To dictate from every application: " +
               hint;
    case SessionKind::x11:
    case SessionKind::none:
        break;
    }
    return "";
}

LinuxHotkeyPath linux_hotkey_path() {
    // Stays at the grab outside Wayland, after a failed query and without a portal; only a
    // positive answer changes it.
    static LinuxHotkeyPath path = LinuxHotkeyPath::x11_grab;
    static std::once_flag once;
    std::call_once(once, [] {
        const SessionKind kind = detect_session(session_environment());
        if (kind != SessionKind::wayland_with_xwayland && kind != SessionKind::wayland_without_xwayland) {
            return;
        }
        auto log = logging::get("tessivo.platform");
        // An exception leaving the lambda would keep the once flag unset, and the next call would
        // ask the portal again.
        try {
            if (portal::PortalHotkeyListener::available(*portal::PortalBus::session())) {
                path = LinuxHotkeyPath::portal;
                log->info("Hotkey through the desktop's global shortcuts portal");
                return;
            }
        } catch (const std::exception& e) {
            log->debug("No desktop portal: {}", e.what());
        }
        log->info("No global shortcuts portal on this desktop: the hotkey is grabbed through XWayland");
    });
    return path;
}

} // namespace tessivo::platform
