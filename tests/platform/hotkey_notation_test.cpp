/*
 * Checks how hotkey text is taken apart and how push-to-talk reacts to key events, without any X
 * server. The same text can be split into parts, converted to a bracketed notation or turned into
 * a set of keys. That set then feeds a state object, which receives key presses and releases and
 * calls back when the combination becomes complete or is broken. The cases are tables, so a new
 * behaviour usually needs only a new row.
 */
#include "platform/hotkey_notation.h"
#include "platform/push_to_talk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessivo::platform {
namespace {

Key named(const char* name) {
    return Key::named_key(name);
}
// A character key and a named key are different values even when their text is equal, so the tests
// must pick the right helper.
Key chr(const char* text) {
    return Key::character(text);
}

// Spaces and tabs are removed around each part, not just at the ends of the text. The parts keep
// their order when split, while the push-to-talk keys form a set in which order has no meaning.
TEST(HotkeyNotation, CaseAndSpacesDoNotChangeTheCombination) {
    const std::vector<std::string> spellings = {"ctrl+shift+space", "CTRL+SHIFT+SPACE", "Ctrl + Shift + Space",
                                                "  ctrl+shift+space  ", "\tctrl +shift+ SPACE\t"};
    for (const std::string& hotkey : spellings) {
        SCOPED_TRACE(hotkey);
        EXPECT_EQ(split_hotkey(hotkey), (std::vector<std::string>{"ctrl", "shift", "space"}));
        EXPECT_EQ(convert_hotkey(hotkey), "<ctrl>+<shift>+<space>");
        EXPECT_EQ(parse_ptt_keys(hotkey), (std::set<Key>{named("ctrl"), named("shift"), named("space")}));
    }
}

// Known names are put in angle brackets and lower case, and the Super key's names all become
// <cmd>. An unknown name such as "f13" is not an error here: it passes through without brackets,
// and so does an empty part.
TEST(HotkeyNotation, ConvertsNamedKeysAndPassesOtherPartsOn) {
    struct Case {
        const char* hotkey;
        const char* converted;
    };
    const Case cases[] = {
        {"ctrl+alt+k", "<ctrl>+<alt>+k"},
        {"cmd+F12", "<cmd>+<f12>"},
        {"shift+enter+tab+backspace+delete+escape", "<shift>+<enter>+<tab>+<backspace>+<delete>+<escape>"},
        {"up+down+left+right", "<up>+<down>+<left>+<right>"},
        {"f1+f2+f3+f4+f5+f6", "<f1>+<f2>+<f3>+<f4>+<f5>+<f6>"},
        {"f7+f8+f9+f10+f11+f12", "<f7>+<f8>+<f9>+<f10>+<f11>+<f12>"},
        {"alt+1", "<alt>+1"},
        {"win+a", "<cmd>+a"}, // the Super key under each of its names
        {"Super+F9", "<cmd>+<f9>"},
        {"meta+shift+x", "<cmd>+<shift>+x"},
        {"command+space", "<cmd>+<space>"},
        {"f13", "f13"}, // beyond the listener's names: passed on as they are
        {"f0+home+insert+esc+return", "f0+home+insert+esc+return"},
        {"ctrl_l+space_bar", "ctrl_l+space_bar"},
        {"ctrl++", "<ctrl>++"}, // "+" cannot be named: two empty parts
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(convert_hotkey(c.hotkey), c.converted) << c.hotkey;
}

// A part that is not a push-to-talk name is kept as a character key holding the whole lower-case
// word. "ctrl+enter" thus asks for a character "enter", which the named Enter key does not
// satisfy. The empty part of "ctrl+" is kept as well; if it were dropped, Ctrl alone would
// complete the combination.
TEST(HotkeyNotation, PushToTalkKeySet) {
    struct Case {
        const char* hotkey;
        std::set<Key> keys;
    };
    const Case cases[] = {
        {"ctrl+alt+k", {named("ctrl"), named("alt"), chr("k")}},
        {"cmd+space", {named("cmd"), named("space")}},
        {"ctrl+ctrl+Shift", {named("ctrl"), named("shift")}}, // a name given twice counts once
        {"ctrl+enter", {named("ctrl"), chr("enter")}},        // not a push-to-talk name: a character key
        {"win+f1", {named("cmd"), chr("f1")}},                // the Super key under its other names
        {"super+a", {named("cmd"), chr("a")}},
        {"ctrl+", {named("ctrl"), chr("")}},
        {"Ctrl+Ü", {named("ctrl"), chr("ü")}}, // lower case beyond ASCII too
        {"ALT+Ж+É+Č", {named("alt"), chr("ж"), chr("é"), chr("č")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_ptt_keys(c.hotkey), c.keys) << c.hotkey;
    // A character key named "enter" is not the named Enter key.
    EXPECT_NE(chr("enter"), named("enter"));
}

// Left, right and AltGr variants become the plain modifier, so a hotkey written with "ctrl"
// accepts either side. Keys without such a variant come back unchanged.
TEST(HotkeyNotation, FoldsSideSpecificModifiersOnly) {
    struct Case {
        Key reported, folded;
    };
    const Case cases[] = {
        {named("ctrl_l"), named("ctrl")},   {named("ctrl_r"), named("ctrl")},   {named("shift_l"), named("shift")},
        {named("shift_r"), named("shift")}, {named("alt_l"), named("alt")},     {named("alt_r"), named("alt")},
        {named("alt_gr"), named("alt")},    {named("ctrl"), named("ctrl")},     {named("cmd"), named("cmd")},
        {named("space"), named("space")},   {named("insert"), named("insert")}, {chr("a"), chr("a")},
        {chr("ctrl_l"), chr("ctrl_l")}, // a character key is never folded
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_key(c.reported), c.folded) << to_string(c.reported);
}

// Every push-to-talk behaviour as one table: a hotkey, whether a release callback
// is registered, a sequence of key events ("+name" press, "-name" release; one
// character is a character key, otherwise a named key) and the callbacks called
// ("P" press, "R" release) in order.
TEST(PushToTalkState, Table) {
    struct Case {
        const char* what;
        const char* hotkey;
        bool with_release;
        std::vector<std::string> events;
        std::string calls;
        // Checked besides the calls because a hold that ends without a release callback leaves no
        // letter behind. In that row the second "P" also shows that the state had been cleared,
        // since a combination still active would not start again.
        bool active_after;
    };
    const std::vector<Case> cases = {
        {"full combination activates once", "ctrl+shift+space", true, {"+ctrl_l", "+shift_l", "+space"}, "P", true},
        {"order of presses does not matter", "ctrl+shift+space", true, {"+space", "+shift_r", "+ctrl_l"}, "P", true},
        {"partial combination does nothing", "ctrl+shift+space", true, {"+ctrl_l", "+space", "-space"}, "", false},
        {"key repeat adds nothing",
         "ctrl+shift+space",
         true,
         {"+ctrl_l", "+shift_l", "+space", "+space", "+space", "+ctrl_l"},
         "P",
         true},
        {"releasing space deactivates once",
         "ctrl+shift+space",
         true,
         {"+ctrl_l", "+shift_l", "+space", "-space", "-shift_l", "-ctrl_l"},
         "PR",
         false},
        {"pressing space again re-activates",
         "ctrl+shift+space",
         true,
         {"+ctrl_l", "+shift_l", "+space", "-space", "+space", "-space", "+space"},
         "PRPRP",
         true},
        {"right control", "ctrl+shift+space", true, {"+ctrl_r", "+shift_l", "+space", "-ctrl_r"}, "PR", false},
        {"altgr for alt", "alt+k", true, {"+alt_gr", "+k", "-alt_gr"}, "PR", false},
        {"right alt for alt", "alt+k", true, {"+alt_r", "+k", "-k"}, "PR", false},
        {"extra held key still activates, its release changes nothing",
         "ctrl+shift+space",
         true,
         {"+a", "+ctrl_l", "+shift_l", "+space", "-a"},
         "P",
         true},
        {"release of a key outside the combination does nothing",
         "ctrl+shift+space",
         true,
         {"+ctrl_l", "+shift_l", "+space", "-escape", "-x"},
         "P",
         true},
        {"without release callback the state clears silently",
         "ctrl+shift+space",
         false,
         {"+ctrl_l", "+shift_l", "+space", "-space", "+space"},
         "PP",
         true},
        {"character key from the hotkey", "ctrl+K", true, {"+ctrl_l", "+k", "-k"}, "PR", false},
        {"enter is no push-to-talk name", "ctrl+enter", true, {"+ctrl_l", "+enter"}, "", false},
        {"cmd matches the command key", "cmd+space", true, {"+cmd", "+space", "-cmd"}, "PR", false},
        {"empty part matches no key", "ctrl+", true, {"+ctrl_l", "+space"}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string calls;
        // Left empty when the row registers no release callback; the state has to cope with that
        // when the combination ends.
        PushToTalkState::Callback on_release;
        if (c.with_release)
            on_release = [&] { calls += "R"; };
        // The callbacks refer to the local string, so it is declared before the state and outlives
        // it.
        PushToTalkState state(
            parse_ptt_keys(c.hotkey), [&] { calls += "P"; }, on_release);
        for (const std::string& event : c.events) {
            std::string name = event.substr(1);
            // "+k" yields the character k and "+ctrl_l" the named key ctrl_l. The size counts
            // bytes, so a letter such as ü, two bytes in UTF-8, would be taken for a name; the
            // events here keep to ASCII. "+enter" becomes the named key, which is why the
            // "ctrl+enter" row stays without calls.
            Key key = name.size() == 1 ? chr(name.c_str()) : named(name.c_str());
            if (event[0] == '+')
                state.key_down(key);
            else
                state.key_up(key);
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(state.active(), c.active_after);
    }
}

} // namespace
} // namespace tessivo::platform
