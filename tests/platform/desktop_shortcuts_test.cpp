// The hotkey in the portal's trigger notation, the desktop's description of a
// trigger compared with it, and the binding of the control commands per desktop.
#include <gtest/gtest.h>

#include "core/choices.h"
#include "platform/contracts/hotkey_listener.h"
#include "platform/linux/desktop_shortcuts.h"

namespace tessivo::platform {
namespace {

// The modifiers come out in a fixed order however they were typed: " Shift + CTRL + Space " gives
// CTRL+SHIFT+space, and "win+alt+k" gives ALT+LOGO+k. The last part is written as an X keysym
// name, so "enter" turns into Return and "," into comma. The readable form keeps that order but
// spells LOGO as Super.
TEST(DesktopShortcuts, HotkeysInThePortalsTriggerNotation) {
    struct Case {
        const char* hotkey;
        const char* trigger;
        const char* readable;
    };
    const Case cases[] = {
        {"ctrl+shift+space", "CTRL+SHIFT+space", "Ctrl+Shift+Space"},
        {" Shift + CTRL + Space ", "CTRL+SHIFT+space", "Ctrl+Shift+Space"},
        {"win+alt+k", "ALT+LOGO+k", "Alt+Super+K"},
        {"ctrl+f9", "CTRL+F9", "Ctrl+F9"},
        {"alt+enter", "ALT+Return", "Alt+Return"},
        {"ctrl+,", "CTRL+comma", "Ctrl+comma"},
        {"ctrl+ä", "CTRL+adiaeresis", "Ctrl+adiaeresis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hotkey);
        EXPECT_EQ(portal_trigger(c.hotkey), c.trigger);
        EXPECT_EQ(readable_hotkey(c.hotkey), c.readable);
    }
}

// Spelling and order are forgiven, the set of modifiers is not. Against "ctrl+shift+space", a
// description lacking Shift is as different as one with an added Alt.
TEST(DesktopShortcuts, ADescribedTriggerIsTheSameCombinationInAnyOrderOrSpelling) {
    struct Case {
        const char* hotkey;
        const char* description;
        bool same;
    };
    const Case cases[] = {
        {"ctrl+shift+space", "CTRL+SHIFT+space", true},
        {"ctrl+shift+space", "Shift+Ctrl+Space", true},
        {"ctrl+shift+space", "Control + Shift + space", true},
        {"win+d", "Meta+D", true},
        {"ctrl+,", "Ctrl+comma", true},
        {"alt+enter", "Alt+Return", true},
        {"ctrl+shift+space", "Ctrl+Alt+K", false},
        {"ctrl+shift+space", "Ctrl+Space", false},
        {"ctrl+shift+space", "Ctrl+Shift+Alt+Space", false},
    };
    for (const Case& c : cases) {
        // Several rows share a hotkey, so the trace needs the description as well to single one
        // out.
        SCOPED_TRACE(std::string(c.hotkey) + " vs " + c.description);
        EXPECT_EQ(same_trigger(c.hotkey, c.description), c.same);
    }
}

// The rows look for fragments only, so the wording around them may change freely. Sway and
// Hyprland get separate press and release bindings for push-to-talk. GNOME gets the toggle command
// in either mode, with "Toggle mode" mentioned for push-to-talk. An empty desktop name still
// yields the commands and the readable hotkey.
TEST(DesktopShortcuts, TheBindingHintNamesThisDesktopsPlaceAndTheCommands) {
    struct Case {
        const char* desktop;
        HotkeyMode mode;
        std::vector<std::string> fragments;
    };
    const Case cases[] = {
        {"sway", HotkeyMode::toggle, {"bindsym Ctrl+Shift+space exec tessivo --toggle"}},
        {"sway",
         HotkeyMode::push_to_talk,
         {"bindsym Ctrl+Shift+space exec tessivo --start", "bindsym --release Ctrl+Shift+space exec tessivo --stop"}},
        {"Hyprland",
         HotkeyMode::push_to_talk,
         {"bind = CTRL SHIFT, space, exec, tessivo --start", "bindr = CTRL SHIFT, space, exec, tessivo --stop"}},
        {"ubuntu:GNOME",
         HotkeyMode::toggle,
         {"Settings › Keyboard › Keyboard Shortcuts › Custom Shortcuts", "\"tessivo --toggle\"", "Ctrl+Shift+Space"}},
        {"GNOME", HotkeyMode::push_to_talk, {"\"tessivo --toggle\"", "Toggle mode"}},
        {"KDE", HotkeyMode::toggle, {"System Settings › Keyboard › Shortcuts", "\"tessivo --toggle\""}},
        {"", HotkeyMode::push_to_talk, {"\"tessivo --start\"", "\"tessivo --stop\"", "Ctrl+Shift+Space"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.desktop) + " " + std::string(tessivo::to_string(c.mode)));
        // The hotkey is the same for all rows, so differences between hints come from the desktop
        // and the mode alone.
        const std::string hint = binding_hint(c.desktop, "ctrl+shift+space", c.mode);
        for (const auto& fragment : c.fragments) {
            EXPECT_NE(hint.find(fragment), std::string::npos) << hint << "\nlacks: " << fragment;
        }
    }
}

} // namespace
} // namespace tessivo::platform
