/*
 * Runs the Linux hotkey listener against a real X server: xdotool sends the key presses, the
 * listener calls back, and the callbacks append letters to a string that the tests compare. Each
 * listener gets its hotkey first, is then started, and only after that do the keys move. Some
 * tests add other X clients that grab the keyboard, change the key mapping or log what the focused
 * window receives. The state of the keys belongs to the server and is shared by the tests, so
 * whatever is pressed has to be released again.
 */
#include <gtest/gtest.h>

#include "core/choices.h"
#include "platform/factory.h"
#include "platform/linux/linux_hotkey_listener.h"

#include "support/process.h"
#include "support/x11_test_window.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace tessivo::platform {
namespace {

using test::eventually;
using test::xdotool;
using namespace std::chrono_literals;

// Records the callbacks of one listener as "P" (press) and "R" (release).
class Calls {
public:
    // The returned callbacks hold a plain pointer to this object, so it must outlive the listener.
    // The tests declare it before the listener, which makes it the last of the two to be
    // destroyed.
    HotkeyListener::Callback press() {
        return [this] { add('P'); };
    }
    HotkeyListener::Callback release() {
        return [this] { add('R'); };
    }
    // Returns a copy made under the lock, so a callback that appends meanwhile cannot disturb the
    // comparison.
    std::string text() const {
        std::lock_guard lock(_mutex);
        return _text;
    }
    // Waits for `expected`, then a little longer so late extra calls show too.
    std::string settle(const std::string& expected) const {
        // The result of the wait is ignored on purpose: after a timeout the caller's comparison
        // fails and shows the text that did arrive. When the text already matches, as in
        // settle("") before any call, only the 150 ms below remain, and they are what shows that
        // no further call came.
        eventually([&] { return text() == expected; }, 3000ms);
        std::this_thread::sleep_for(150ms);
        return text();
    }

private:
    void add(char c) {
        std::lock_guard lock(_mutex);
        _text += c;
    }
    mutable std::mutex _mutex;
    std::string _text;
};

class X11Hotkeys : public ::testing::Test {
protected:
    // Some table tests also call this directly at the end of a row, so that the next row starts
    // with the keys up. As fixture teardown it runs even after a failed ASSERT has left a
    // combination half pressed.
    void TearDown() override {
        // Never leave a key held for the next test.
        xdotool({"keyup", "Control_L", "Control_R", "Shift_L", "Shift_R", "ISO_Level3_Shift", "Alt_L", "Super_L",
                 "space", "a", "k", "g"});
    }
};

// Presses Ctrl, Shift and Space, in that order, and holds them.
void hold_ctrl_shift_space() {
    // Space goes last so that its press is the one completing the combination; the modifiers alone
    // must not trigger anything.
    xdotool({"keydown", "Control_L"});
    xdotool({"keydown", "Shift_L"});
    xdotool({"keydown", "space"});
}

// Another client holding the whole keyboard, as an open menu does.
class KeyboardGrab {
public:
    KeyboardGrab() : _display(XOpenDisplay(nullptr)) {
        const Window window = XCreateSimpleWindow(_display, DefaultRootWindow(_display), 0, 0, 10, 10, 0, 0, 0);
        XMapRaised(_display, window);
        XSync(_display, False);
        // The X server refuses a keyboard grab on a window that is not viewable yet, and mapping
        // may take a moment under a window manager. The grab is therefore repeated until it
        // succeeds or the wait runs out, and the outcome is kept for the test to assert.
        _grabbed = test::eventually([&] {
            return XGrabKeyboard(_display, window, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
        });
    }
    // Closing the connection also destroys the window, which is why it is not destroyed
    // separately.
    ~KeyboardGrab() {
        XUngrabKeyboard(_display, CurrentTime);
        XCloseDisplay(_display);
    }
    // A copy would close the same display connection a second time.
    KeyboardGrab(const KeyboardGrab&) = delete;
    KeyboardGrab& operator=(const KeyboardGrab&) = delete;
    bool grabbed() const { return _grabbed; }

private:
    Display* _display;
    bool _grabbed = false;
};

// Another client mapping the Space key to F20 while this object lives.
class SpaceRemapped {
public:
    // The keycode is looked up before the mapping changes, because afterwards XK_space no longer
    // leads to this key. The lookup needs the open connection, so _display has to stay declared
    // before _space.
    SpaceRemapped() : _display(XOpenDisplay(nullptr)), _space(XKeysymToKeycode(_display, XK_space)) {
        KeySym other[2] = {XK_F20, XK_F20};
        // The two entries are the plain and the shifted meaning of the key. Both become F20, so
        // the held Shift of the combination makes no difference.
        XChangeKeyboardMapping(_display, _space, 2, other, 1);
        XSync(_display, False);
    }
    ~SpaceRemapped() {
        KeySym original[2] = {XK_space, XK_space};
        // XCloseDisplay flushes pending requests, so the restored mapping reaches the server
        // without an XSync here.
        XChangeKeyboardMapping(_display, _space, 2, original, 1);
        XCloseDisplay(_display);
    }
    SpaceRemapped(const SpaceRemapped&) = delete;
    SpaceRemapped& operator=(const SpaceRemapped&) = delete;
    // Releases the key, which now arrives as F20.
    void release() {
        // XTest works with keycodes, so this lifts the same physical key that was pressed as Space
        // although its keysym is now F20.
        XTestFakeKeyEvent(_display, _space, False, CurrentTime);
        XSync(_display, False);
    }

private:
    Display* _display;
    KeyCode _space;
};

TEST_F(X11Hotkeys, ToggleFiresOnTheCombinationWhateverTheLockState) {
    Calls calls;
    LinuxHotkeyListener listener(HotkeyMode::toggle);
    listener.register_hotkey("  Ctrl + SHIFT + Space ", calls.press(), calls.release());
    listener.start();

    xdotool({"key", "ctrl+shift+space"});
    EXPECT_EQ(calls.settle("P"), "P");

    // Partial combinations and the bare key do nothing.
    xdotool({"key", "ctrl+space"});
    xdotool({"key", "shift+space"});
    xdotool({"key", "space"});
    EXPECT_EQ(calls.settle("P"), "P");

    // Held down with repeats: one call.
    xdotool({"keydown", "ctrl+shift+space"});
    xdotool({"keydown", "space"});
    xdotool({"keyup", "ctrl+shift+space"});
    EXPECT_EQ(calls.settle("PP"), "PP");

    // X reports Caps Lock and Num Lock as additional modifier bits, and a key grab matches the
    // modifier state exactly, so a grab for Ctrl+Shift alone would miss these presses. The second
    // press of the lock key switches it off again for the next pass. Each lock adds one call,
    // which takes "PP" to "PPPP".
    for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
        SCOPED_TRACE(lock);
        xdotool({"key", lock});
        xdotool({"key", "ctrl+shift+space"});
        xdotool({"key", lock});
    }
    EXPECT_EQ(calls.settle("PPPP"), "PPPP");

    listener.stop();
    xdotool({"key", "ctrl+shift+space"});
    EXPECT_EQ(calls.settle("PPPP"), "PPPP") << "no call after stop";
}

// X lets only one client grab a given key with given modifiers. The second listener spells the
// hotkey in capitals to show that the clash is about the combination and not the text.
TEST_F(X11Hotkeys, CombinationHeldByAnotherClientMakesStartFail) {
    Calls first_calls, second_calls;
    auto first = std::make_unique<LinuxHotkeyListener>(HotkeyMode::toggle);
    first->register_hotkey("ctrl+alt+g", first_calls.press());
    first->start();

    LinuxHotkeyListener second(HotkeyMode::toggle);
    second.register_hotkey("CTRL+ALT+G", second_calls.press());
    try {
        second.start();
        FAIL() << "start succeeded although the combination is taken";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("another program already holds this key combination"), std::string::npos)
            << e.what();
    }
    // The failed start must leave the first listener's grab working and must not deliver anything
    // to the second.
    xdotool({"key", "ctrl+alt+g"});
    EXPECT_EQ(first_calls.settle("P"), "P");
    EXPECT_EQ(second_calls.text(), "");

    // stop gives the combination back.
    first->stop();
    first.reset();
    // Reusing second_calls is sound because it was just shown to be empty, so the single "P" below
    // can only come from this listener.
    LinuxHotkeyListener third(HotkeyMode::toggle);
    third.register_hotkey("ctrl+alt+g", second_calls.press());
    EXPECT_NO_THROW(third.start());
    xdotool({"key", "ctrl+alt+g"});
    EXPECT_EQ(second_calls.settle("P"), "P");
}

// What the settings' key capture writes for the Super (Windows) key: X11's Mod4.
TEST_F(X11Hotkeys, SuperCombinationsFireUnderEachName) {
    // The three names stand for one and the same grab. Each pass therefore also depends on the
    // previous listener having given the combination up when it was destroyed; otherwise start
    // would fail here.
    for (const char* hotkey : {"win+f9", "super+f9", "meta+f9"}) {
        SCOPED_TRACE(hotkey);
        Calls calls;
        LinuxHotkeyListener listener(HotkeyMode::toggle);
        listener.register_hotkey(hotkey, calls.press());
        ASSERT_NO_THROW(listener.start());
        xdotool({"key", "super+F9"});
        EXPECT_EQ(calls.settle("P"), "P");
        xdotool({"key", "F9"});
        EXPECT_EQ(calls.settle("P"), "P") << "F9 without Super does nothing";
    }
}

// The rows are a key beyond the supported names, two ordinary keys at once, and a missing key. The
// refusal is expected from start: register_hotkey stands outside the EXPECT_THROW and has to
// accept the text.
TEST_F(X11Hotkeys, ToggleStartRefusesKeysItCannotGrab) {
    for (const char* hotkey : {"ctrl+f13", "ctrl+a+b", "ctrl+"}) {
        SCOPED_TRACE(hotkey);
        LinuxHotkeyListener listener(HotkeyMode::toggle);
        listener.register_hotkey(hotkey, [] {});
        EXPECT_THROW(listener.start(), std::exception);
    }
}

// The press call comes when the last missing key goes down, the release call when the first key of
// the held combination goes up. Here the first hold ends with Space and the second with Shift,
// giving "PRPR".
TEST_F(X11Hotkeys, PushToTalkFollowsTheRealKeys) {
    Calls calls;
    LinuxHotkeyListener listener(HotkeyMode::push_to_talk);
    listener.register_hotkey("ctrl+shift+space", calls.press(), calls.release());
    listener.start();

    xdotool({"keydown", "Control_L"});
    xdotool({"keydown", "Shift_L"});
    EXPECT_EQ(calls.settle(""), "") << "partial combination";
    xdotool({"keydown", "space"});
    EXPECT_EQ(calls.settle("P"), "P");
    xdotool({"keydown", "space"}); // repeated press of a held key
    xdotool({"keydown", "space"});
    EXPECT_EQ(calls.settle("P"), "P");
    xdotool({"keyup", "space"});
    EXPECT_EQ(calls.settle("PR"), "PR");
    xdotool({"keydown", "space"});
    EXPECT_EQ(calls.settle("PRP"), "PRP");
    xdotool({"keyup", "Shift_L"});
    EXPECT_EQ(calls.settle("PRPR"), "PRPR");
    // The combination is already broken by the Shift release, so letting go of the remaining keys
    // must not add another "R".
    xdotool({"keyup", "space"});
    xdotool({"keyup", "Control_L"});
    EXPECT_EQ(calls.settle("PRPR"), "PRPR");

    listener.stop();
    xdotool({"keydown", "Control_L+Shift_L+space"});
    EXPECT_EQ(calls.settle("PRPR"), "PRPR") << "no call after stop";
}

TEST_F(X11Hotkeys, PushToTalkKeyVariants) {
    struct Case {
        const char* what;
        HotkeyMode mode;
        const char* hotkey;
        std::vector<const char*> hold; // pressed in this order
        const char* release;           // then this key is released
        const char* calls;
    };
    // Only a key that belongs to the combination can end it: releasing the extra "a" leaves the
    // result at "P". The last row also stays at "P", but because no release callback was
    // registered.
    const Case cases[] = {
        {"right Control",
         HotkeyMode::push_to_talk,
         "ctrl+shift+space",
         {"Control_R", "Shift_L", "space"},
         "Control_R",
         "PR"},
        {"AltGr for alt", HotkeyMode::push_to_talk, "alt+k", {"ISO_Level3_Shift", "k"}, "ISO_Level3_Shift", "PR"},
        {"extra held key",
         HotkeyMode::push_to_talk,
         "ctrl+shift+space",
         {"a", "Control_L", "Shift_R", "space"},
         "a",
         "P"},
        {"without release callback",
         HotkeyMode::push_to_talk,
         "ctrl+shift+space",
         {"Control_L", "Shift_L", "space"},
         "space",
         "P"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Calls calls;
        auto listener = make_hotkey_listener(c.mode);
        // The title of the row selects this case, so changing the text there requires the same
        // change here. Otherwise the row would register a release callback and get "PR" instead of
        // "P".
        bool with_release = std::string(c.what) != "without release callback";
        listener->register_hotkey(c.hotkey, calls.press(), with_release ? calls.release() : HotkeyListener::Callback{});
        listener->start();
        for (const char* key : c.hold)
            xdotool({"keydown", key});
        EXPECT_EQ(calls.settle("P"), "P");
        xdotool({"keyup", c.release});
        EXPECT_EQ(calls.settle(c.calls), c.calls);
        listener->stop();
        // The listener is stopped before the remaining keys are lifted, so these releases cannot
        // add calls to the row just checked.
        TearDown();
    }
}

// A window that has the keyboard focus and logs every key event it receives
// ("press space 65").
class KeyLogWindow {
public:
    // The program's output is read afresh on each call, so a later call includes events that
    // arrived in the meantime.
    std::vector<std::string> events() const {
        std::istringstream log(_program.output());
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        return lines;
    }
    // The events of keys other than these (modifiers pressed before the
    // combination is complete necessarily reach the focused window).
    std::vector<std::string> events_except(const std::vector<std::string>& allowed) const {
        std::vector<std::string> others;
        for (const std::string& line : events()) {
            // In "press space 65" only the second word is compared with the allowed names. Presses
            // and releases of an allowed key are therefore both dropped, and their order is left
            // to the caller to check.
            std::istringstream words(line);
            std::string kind, name;
            words >> kind >> name;
            if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
                others.push_back(line);
        }
        return others;
    }

private:
    test::WindowProgram _program{"tests/platform/key_log_window"};
};

// Comparing one joined text with "" makes a failure print the stray events themselves.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// The release order matters because the keys of a grabbed combination may come up in any sequence.
// The rows let go of Space first, in the middle and last, and in none of them may the window see
// Space or a repeat of it.
TEST_F(X11Hotkeys, NoKeyEventOfTheCombinationReachesTheFocusedWindow) {
    struct Case {
        HotkeyMode mode;
        std::vector<const char*> release_order;
        const char* calls;
    };
    const Case cases[] = {
        {HotkeyMode::toggle, {"space", "Shift_L", "Control_L"}, "P"},
        {HotkeyMode::toggle, {"Control_L", "Shift_L", "space"}, "P"},
        {HotkeyMode::push_to_talk, {"space", "Shift_L", "Control_L"}, "PR"},
        {HotkeyMode::push_to_talk, {"Shift_L", "space", "Control_L"}, "PR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(tessivo::to_string(c.mode)) + ", first released: " + c.release_order.front());
        KeyLogWindow window;
        Calls calls;
        auto listener = make_hotkey_listener(c.mode);
        listener->register_hotkey("ctrl+shift+space", calls.press(), calls.release());
        listener->start();
        hold_ctrl_shift_space();
        // Held long enough for the server's own key repeat to start.
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(calls.text(), "P") << "repeats start nothing and end nothing";
        for (const char* key : c.release_order)
            xdotool({"keyup", key});
        EXPECT_EQ(calls.settle(c.calls), c.calls);
        listener->stop();
        EXPECT_EQ(joined(window.events_except({"Control_L", "Shift_L"})), "");
        // The modifiers' presses came before the combination was complete, and
        // a modifier released after Space comes after the grab; nothing else arrives.
        std::vector<std::string> allowed = {"press Control_L", "press Shift_L"};
        // Only releases that follow Space in the row's order are permitted. For Shift_L, space,
        // Control_L that is "release Control_L" alone; for Control_L, Shift_L, space no release is
        // permitted at all.
        bool after_space = false;
        for (const char* key : c.release_order) {
            if (after_space)
                allowed.push_back(std::string("release ") + key);
            after_space = after_space || std::string(key) == "space";
        }
        for (const std::string& line : window.events())
            EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
                // Searching backwards from position 0 can match only at the start of the line. The
                // added space ends the key name, so a longer name with the same beginning does not
                // pass.
                return line.rfind(a + " ", 0) == 0;
            })) << line;
    }
}

// A held push-to-talk combination ends with one release call however it ends:
// - released while another client holds the whole keyboard;
// - released while another client has changed the key mapping, so the release
//   arrives as another key and only polling the keyboard can end it;
// - by stopping the listener, at once: a recording must not stay open without
//   its listener.
TEST_F(X11Hotkeys, AHeldPushToTalkEndsOnceHoweverItEnds) {
    enum class Ending { released_under_grab, released_as_another_key, listener_stopped };
    struct Case {
        const char* what;
        Ending ending;
    };
    const Case cases[] = {
        {"released while another client holds the keyboard", Ending::released_under_grab},
        {"released after the key mapping changed", Ending::released_as_another_key},
        {"listener stopped", Ending::listener_stopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Calls calls;
        LinuxHotkeyListener listener(HotkeyMode::push_to_talk);
        listener.register_hotkey("ctrl+shift+space", calls.press(), calls.release());
        listener.start();
        // The grab is taken after start but before the keys go down, so the press as well as the
        // release happens while another client owns the keyboard. The "P" asserted below shows
        // that the listener notices the combination even then.
        std::optional<KeyboardGrab> grab;
        if (c.ending == Ending::released_under_grab) {
            grab.emplace();
            ASSERT_TRUE(grab->grabbed());
        }
        hold_ctrl_shift_space();
        ASSERT_EQ(calls.settle("P"), "P");
        std::optional<SpaceRemapped> remapped;
        switch (c.ending) {
        case Ending::released_under_grab:
            xdotool({"keyup", "space"});
            break;
        case Ending::released_as_another_key:
            remapped.emplace();
            remapped->release();
            break;
        case Ending::listener_stopped:
            listener.stop();
            // Read without waiting: the release call has to be made by the time stop returns.
            EXPECT_EQ(calls.text(), "PR") << "at once";
            break;
        }
        EXPECT_EQ(calls.settle("PR"), "PR");
        // The mapping has to be restored before TearDown, because xdotool finds the key to lift by
        // the name "space".
        remapped.reset();
        grab.reset();
        TearDown();
        EXPECT_EQ(calls.settle("PR"), "PR") << "releasing the other keys ends nothing more";
    }
}

} // namespace
} // namespace tessivo::platform
