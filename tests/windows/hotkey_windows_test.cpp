// The hotkey listener on Windows' own API: RegisterHotKey on its thread, the
// combination listener when the system refuses the hotkey, push-to-talk
// through the low-level keyboard hook, all driven by input synthesized with
// SendInput, and the combination kept from the window that has the focus.
#include "core/choices.h"
#include "platform/windows/windows_hotkey_listener.h"
#include "support/log_capture.h"
#include "windows/win_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tessivo::platform {
namespace {

using namespace std::chrono_literals;
using test::win::KeyEvent;
using test::win::send_keys;
using test::win::TargetWindow;
using test::win::wait_until;

// Looks the function up at run time, so the program still loads where kernel32 does not export it;
// the name is then empty.
std::wstring current_thread_description() {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Going through void* avoids the compiler's warning about casting between unrelated function
    // types.
    auto get = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR description = nullptr;
    std::wstring out;
    if (get != nullptr && SUCCEEDED(get(GetCurrentThread(), &description))) {
        out = description;
        // The system allocates the string and leaves it to the caller to free.
        LocalFree(description);
    }
    return out;
}

// Counts the callbacks and remembers the thread they ran on.
struct Calls {
    // The counters are atomic because the listener's thread raises them while the test's thread
    // polls them.
    std::atomic<int> presses{0};
    std::atomic<int> releases{0};
    std::mutex mutex;
    std::wstring thread;

    // The callbacks hold the address of this object, so it must outlive the listener. The tests
    // declare it first, which makes it the last of the two to be destroyed.
    HotkeyListener::Callback press() {
        return [this] {
            {
                // The name is stored before the counter goes up, so a test that has seen the press
                // also finds the thread's name.
                std::lock_guard lock(mutex);
                thread = current_thread_description();
            }
            ++presses;
        };
    }
    HotkeyListener::Callback release() {
        return [this] { ++releases; };
    }
};

// The flag is true for a key going up. Every key pressed is released again, so no modifier stays
// down for the next test.
const std::vector<KeyEvent> CTRL_SHIFT_SPACE = {{VK_LCONTROL, false}, {VK_LSHIFT, false}, {VK_SPACE, false},
                                                {VK_SPACE, true},     {VK_LSHIFT, true},  {VK_LCONTROL, true}};

// The modifier value is the MOD_ bits combined: "ctrl+alt+k" gives 0x4000 | 0x2 | 0x1 = 0x4003.
// Key 0 means that no key was found to register, while 0xFF is the low byte of the -1 that
// VkKeyScanW returns for a character without a key.
TEST(WindowsHotkeyParse, TableOfRegistrations) {
    const unsigned norepeat = 0x4000;
    struct Case {
        const char* hotkey;
        unsigned modifiers;
        unsigned key;
    };
    const Case cases[] = {
        {"ctrl+shift+space", 0x4006, 0x20},
        {"Ctrl + Shift + Space ", 0x4006, 0x20},
        {"alt+enter", norepeat | 0x1, 0x0D},
        {"win+tab", norepeat | 0x8, 0x09},
        {"ctrl+backspace", norepeat | 0x2, 0x08},
        {"shift+delete", norepeat | 0x4, 0x2E},
        {"ctrl+escape", norepeat | 0x2, 0x1B},
        {"ctrl+up", norepeat | 0x2, 0x26},
        {"ctrl+down", norepeat | 0x2, 0x28},
        {"ctrl+left", norepeat | 0x2, 0x25},
        {"ctrl+right", norepeat | 0x2, 0x27},
        {"f1", norepeat, 0x70},
        {"ctrl+f12", norepeat | 0x2, 0x7B},
        {"ctrl+alt+k", norepeat | 0x3, 'K'},   // VkKeyScanW: the key that types "k"
        {"ctrl+shift+1", norepeat | 0x6, '1'}, // the shift state VkKeyScanW reports is ignored
        {"ctrl+;", norepeat | 0x2, VK_OEM_1},
        {"ctrl+shift", 0x4006, 0},         // modifiers only: no key
        {"ctrl+f13", norepeat | 0x2, 0},   // not in the table
        {"cmd+k", norepeat, 'K'},          // "cmd" is ignored by the registration
        {"ctrl+a+b", norepeat | 0x2, 'B'}, // the last key wins
        {"ctrl+😀", norepeat | 0x2, 0xFF},  // a character no key types
        {"ctrl+", norepeat | 0x2, 0},
    };
    for (const Case& c : cases) {
        const auto [modifiers, key] = parse_registerhotkey(c.hotkey);
        EXPECT_EQ(modifiers, c.modifiers) << c.hotkey;
        EXPECT_EQ(key, c.key) << c.hotkey;
    }
}

TEST(WindowsHotkeyListener, RegisteredHotkeyCallsOnPressOnItsThreadAndStopUnregisters) {
    test::LogCapture log;
    Calls calls;
    {
        WindowsHotkeyListener listener(HotkeyMode::toggle);
        listener.register_hotkey("ctrl+shift+space", calls.press(), calls.release());
        listener.start();
        // Registration happens on the listener's own thread and may come after start has returned;
        // keys sent before it would trigger nothing.
        ASSERT_TRUE(wait_until([&] { return log.contains("RegisterHotKey registered"); }, 5s));
        EXPECT_TRUE(
            log.contains("[INFO] tessivo.platform: RegisterHotKey registered: ctrl+shift+space (mod=0x4006 vk=0x20)"))
            << log.text();

        send_keys(CTRL_SHIFT_SPACE);
        ASSERT_TRUE(wait_until([&] { return calls.presses == 1; }, 5s));
        {
            std::lock_guard lock(calls.mutex);
            EXPECT_EQ(calls.thread, L"hotkey-reg");
        }
        // A second press calls again. (Holding the keys sends no repeats on
        // Windows, MOD_NOREPEAT; Wine does not implement that flag, so it is
        // not checked here.)
        send_keys(CTRL_SHIFT_SPACE);
        ASSERT_TRUE(wait_until([&] { return calls.presses == 2; }, 5s));
        // Leaves time for a surplus call to arrive; checked at once, the count could be right only
        // because the extra one was late.
        test::win::pump_messages(200ms);
        EXPECT_EQ(calls.presses, 2);
        // A release callback was handed over, but toggle mode must not call it.
        EXPECT_EQ(calls.releases, 0);

        listener.stop();
        // Checked without waiting, so stop has to have unregistered and logged it before it
        // returns.
        EXPECT_TRUE(log.contains("[DEBUG] tessivo.platform: RegisterHotKey unregistered")) << log.text();
    }
    // Once stop has returned the combination is free again.
    ASSERT_TRUE(RegisterHotKey(nullptr, 7, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, VK_SPACE));
    // The test's own registration is dropped first, so that the keys sent next meet no
    // registration from this test. The count has to stay at 2, which shows that the stopped
    // listener no longer reacts.
    UnregisterHotKey(nullptr, 7);
    send_keys(CTRL_SHIFT_SPACE);
    test::win::pump_messages(200ms);
    EXPECT_EQ(calls.presses, 2);
}

TEST(WindowsHotkeyListener, TakenCombinationFallsBackToTheCombinationListener) {
    test::LogCapture log;
    // Another program holds the combination (a thread with its own queue stands in).
    std::atomic<bool> held{false};
    std::atomic<DWORD> holder_id{0};
    std::thread holder([&] {
        MSG message;
        // Looking for a message gives the thread its queue, without which the WM_QUIT posted at
        // the end could not be delivered.
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);
        held = RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, 'K') != FALSE;
        // Stored after held, so once the test sees an id other than 0 the result of the
        // registration is valid too.
        holder_id = GetCurrentThreadId();
        // Runs until WM_QUIT makes GetMessageW return 0. A hotkey registered without a window
        // belongs to its thread, which has to stay alive to keep it.
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        }
        // Only the thread that registered a hotkey can unregister it.
        UnregisterHotKey(nullptr, 1);
    });
    ASSERT_TRUE(wait_until([&] { return holder_id != 0; }, 5s));
    ASSERT_TRUE(held);

    Calls calls;
    WindowsHotkeyListener listener(HotkeyMode::toggle);
    listener.register_hotkey("ctrl+shift+k", calls.press());
    listener.start();
    // Logged by the fall-back once it listens; keys sent earlier could be missed.
    ASSERT_TRUE(wait_until([&] { return log.contains("listening as"); }, 5s)) << log.text();
    EXPECT_TRUE(log.contains("RegisterHotKey failed for 'ctrl+shift+k' (error 1409)")) << log.text();
    EXPECT_TRUE(log.contains("[WARNING] tessivo.platform")) << log.text();

    send_keys(
        {{VK_LCONTROL, false}, {VK_LSHIFT, false}, {'K', false}, {'K', true}, {VK_LSHIFT, true}, {VK_LCONTROL, true}});
    ASSERT_TRUE(wait_until([&] { return calls.presses == 1; }, 5s));
    // The listener stops while the other thread still holds the combination, so the press counted
    // above cannot have come from a late registration.
    listener.stop();
    PostThreadMessageW(holder_id, WM_QUIT, 0, 0);
    holder.join();
}

TEST(WindowsHotkeyListener, ModifiersOnlyUseTheCombinationListener) {
    test::LogCapture log;
    Calls calls;
    WindowsHotkeyListener listener(HotkeyMode::toggle);
    listener.register_hotkey("ctrl+shift", calls.press());
    listener.start(); // the fall-back runs on the calling thread: listening when start returns
    EXPECT_TRUE(log.contains("RegisterHotKey needs a non-modifier key")) << log.text();
    EXPECT_FALSE(log.contains("RegisterHotKey registered")) << log.text();
    // The right-hand keys have to count as plain ctrl and shift. No other key is sent, so the two
    // modifiers alone must make the press.
    send_keys({{VK_RCONTROL, false}, {VK_RSHIFT, false}, {VK_RSHIFT, true}, {VK_RCONTROL, true}});
    ASSERT_TRUE(wait_until([&] { return calls.presses == 1; }, 5s));
    listener.stop();
}

// One sequence of key events and the number of callbacks expected once all of it has been played.
struct PttCase {
    const char* name;
    const char* hotkey;
    std::vector<KeyEvent> keys;
    int presses;
    int releases;
};

TEST(WindowsHotkeyListener, PushToTalkFollowsTheHeldCombination) {
    // In the repeat case the first space down makes press 1 and the next two add nothing; space up
    // makes release 1. Ctrl and shift are still held, so the next space down and up make press 2
    // and release 2, and letting go of the modifiers adds nothing. In the right-hand case shift
    // goes up first and ends the combination, so the later space up must not count as a second
    // release.
    const PttCase cases[] = {
        {"press and release", "ctrl+shift+space", CTRL_SHIFT_SPACE, 1, 1},
        {"key repeat adds nothing, pressing space again re-activates",
         "ctrl+shift+space",
         {{VK_LCONTROL, false},
          {VK_LSHIFT, false},
          {VK_SPACE, false},
          {VK_SPACE, false},
          {VK_SPACE, false},
          {VK_SPACE, true},
          {VK_SPACE, false},
          {VK_SPACE, true},
          {VK_LSHIFT, true},
          {VK_LCONTROL, true}},
         2,
         2},
        {"right-hand modifiers",
         "ctrl+shift+space",
         {{VK_RCONTROL, false},
          {VK_RSHIFT, false},
          {VK_SPACE, false},
          {VK_RSHIFT, true},
          {VK_SPACE, true},
          {VK_RCONTROL, true}},
         1,
         1},
        {"an extra key held does not prevent it; releasing it ends nothing",
         "ctrl+space",
         {{'A', false}, {VK_LCONTROL, false}, {VK_SPACE, false}, {'A', true}, {VK_SPACE, true}, {VK_LCONTROL, true}},
         1,
         1},
        {"right Alt counts as alt", "alt+k", {{VK_RMENU, false}, {'K', false}, {'K', true}, {VK_RMENU, true}}, 1, 1},
        {"capitals and spaces in the hotkey", " CTRL + Shift + SPACE ", CTRL_SHIFT_SPACE, 1, 1},
        {"incomplete combination",
         "ctrl+shift+space",
         {{VK_LCONTROL, false}, {VK_SPACE, false}, {VK_SPACE, true}, {VK_LCONTROL, true}},
         0,
         0},
    };
    for (const PttCase& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // New counters, log and listener for each case, so neither counts nor keys thought to be
        // held carry over.
        Calls calls;
        WindowsHotkeyListener listener(HotkeyMode::push_to_talk);
        listener.register_hotkey(c.hotkey, calls.press(), calls.release());
        listener.start();
        // Sent without waiting for a log line as in toggle mode: the hook has to be in place when
        // start returns.
        send_keys(c.keys);
        // The result is not checked, since the comparisons below report the numbers. Where 0 and 0
        // are expected the condition holds at once, and only the pause after it gives a wrong call
        // time to show.
        wait_until([&] { return calls.presses == c.presses && calls.releases == c.releases; }, 3s);
        test::win::pump_messages(100ms);
        EXPECT_EQ(calls.presses, c.presses);
        EXPECT_EQ(calls.releases, c.releases);
        listener.stop();
        // Without a press the thread's name was never stored, so there is nothing to compare.
        if (c.presses > 0) {
            EXPECT_TRUE(log.contains("PTT activated")) << log.text();
            std::lock_guard lock(calls.mutex);
            EXPECT_EQ(calls.thread, L"ptt-listener");
        }
    }
}

TEST(WindowsHotkeyListener, PushToTalkWithoutReleaseCallbackOnlyPresses) {
    Calls calls;
    WindowsHotkeyListener listener(HotkeyMode::push_to_talk);
    listener.register_hotkey("ctrl+shift+space", calls.press());
    listener.start();
    send_keys(CTRL_SHIFT_SPACE);
    // The second round must press again, which shows that letting go ended the first activation
    // even with no release callback to call.
    send_keys(CTRL_SHIFT_SPACE);
    ASSERT_TRUE(wait_until([&] { return calls.presses == 2; }, 3s));
    EXPECT_EQ(calls.releases, 0);
    listener.stop();
}

// What the focused window receives while the listener runs, in both modes:
// none of the combination's key events beyond its modifiers, other keys as usual.
TEST(WindowsHotkeyListener, TheCombinationDoesNotReachTheFocusedWindow) {
    for (const HotkeyMode mode : {HotkeyMode::push_to_talk, HotkeyMode::toggle}) {
        SCOPED_TRACE(std::string(tessivo::to_string(mode)));
        test::TempDir dir;
        // Created before the listener starts, so the window is there to record whatever gets past
        // it.
        TargetWindow target(L"TessivoKeyTarget", dir.path() / "keys.txt");
        Calls calls;
        WindowsHotkeyListener listener(mode);
        listener.register_hotkey("ctrl+shift+space", calls.press(), calls.release());
        listener.start();
        test::win::pump_messages(300ms); // the registration thread has registered
        // The second space down imitates a held key, whose repeats must be kept back as well. Q
        // comes after the modifiers are up, so it should arrive as a lower-case q, and it proves
        // that the window was receiving keys at all.
        send_keys({{VK_LCONTROL, false},
                   {VK_LSHIFT, false},
                   {VK_SPACE, false},
                   {VK_SPACE, false},
                   {VK_SPACE, true},
                   {VK_LSHIFT, true},
                   {VK_LCONTROL, true},
                   {'Q', false},
                   {'Q', true}});
        // At least one, not exactly one: in toggle mode the repeated space can call again where
        // the system does not implement MOD_NOREPEAT.
        ASSERT_TRUE(wait_until([&] { return calls.presses >= 1; }, 3s));
        test::win::pump_messages(200ms);
        listener.stop();
        const std::vector<std::string> seen = target.close_and_read();
        // The whole record, shown with any check that fails.
        std::string all;
        for (const std::string& line : seen) {
            all += line + "\n";
        }
        // Keys are recorded as decimal virtual-key codes and characters in hexadecimal: space is
        // 32 and 0020, Q is 81 and its character 0071.
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "down 32"), 0) << all;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "up 32"), 0) << all;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "char 0020"), 0) << all;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "down 81"), 1) << all; // Q still arrives
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "char 0071"), 1) << all;
    }
}

} // namespace
} // namespace tessivo::platform
