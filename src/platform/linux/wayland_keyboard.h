#pragma once

#include "platform/linux/wayland_connection.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct zwp_virtual_keyboard_v1;

namespace tessivo::platform::wayland {

// The keysym that types a character: Return for a newline and Tab for a tab,
// as a user types them; 0 for every other control character (those are not typed).
std::uint32_t keysym_for(char32_t c);

// A keyboard description made for one stretch of text: one key for each
// distinct keysym of it, plus Shift and Insert for the paste keystroke.
struct Keymap {
    // Keys for characters: xkb keycodes 9 up to 252, all that XWayland passes on
    // to X11 applications, less the two keys of the paste keystroke.
    static constexpr std::size_t CHARACTER_KEYS = 244;
    static constexpr std::uint32_t SHIFT_KEY = 253 - 8; // evdev codes, as the protocol sends them
    static constexpr std::uint32_t INSERT_KEY = 254 - 8;

    std::string text;                           // the description in the xkb text format, compiled once
    std::map<std::uint32_t, std::uint32_t> key; // keysym -> evdev key code

    bool holds(const std::vector<std::uint32_t>& keysyms, std::size_t begin, std::size_t end) const;
};

// Builds and compiles (xkbcommon) the description for at most CHARACTER_KEYS
// distinct keysyms; throws a tessivo::Error when it does not compile.
Keymap build_keymap(const std::vector<std::uint32_t>& keysyms, std::size_t begin, std::size_t end);

// Where a text must switch to a new keymap: the ends of the longest stretches
// from the start that each hold at most `distinct` distinct keysyms.
std::vector<std::size_t> keymap_breaks(const std::vector<std::uint32_t>& keysyms, std::size_t distinct);

// A keyboard of this program's own on the compositor's seat
// (zwp_virtual_keyboard_v1): key events from it reach whichever surface has
// the keyboard focus, native Wayland and XWayland windows alike. Each stretch
// of text gets a keymap that holds exactly its characters, so every character
// is typed whatever the user's layout. The compositor sends the user's own
// keymap again to the applications when a real keyboard is used next.
class VirtualKeyboard {
public:
    // Characters sent between two round trips to the compositor, and the pause
    // after each such batch: the compositor passes the key events on to the
    // application at once and ends its connection when the application falls
    // behind by more than the socket holds (some 4000 characters), so a long
    // text is typed at most at this pace (8 characters a millisecond).
    static constexpr std::size_t CHARACTERS_PER_ROUNDTRIP = 32;
    static constexpr std::chrono::milliseconds PAUSE_PER_ROUNDTRIP{4};
    // On a seat without any keyboard before (a tablet, a headless session) this
    // keyboard is the first: applications bind it only once they have heard of it.
    static constexpr std::chrono::milliseconds FIRST_KEYBOARD_WAIT{300};
    // An X11 application under XWayland reads a key with the keymap it holds
    // when it reads the key, not the one the key was sent with: when a text
    // needs a new keymap, this pause before it lets a busy application read
    // the keys of the last one first.
    static constexpr std::chrono::milliseconds KEYMAP_CHANGE_PAUSE{150};

    // Throws a tessivo::Error when the compositor offers no virtual keyboard.
    explicit VirtualKeyboard(Connection& connection);
    ~VirtualKeyboard();
    VirtualKeyboard(const VirtualKeyboard&) = delete;
    VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

    // Presses and releases one key for each keysym, in order. `typed` counts
    // the characters the compositor has taken; throws a tessivo::Error when the
    // connection fails.
    void type(const std::vector<std::uint32_t>& keysyms, std::size_t& typed);
    // Shift+Insert, the paste keystroke of terminals and of most other applications.
    void paste_keystroke();

private:
    void _use(Keymap keymap);
    void _key(std::uint32_t key, bool down);
    std::uint32_t _time() const;

    Connection& _connection;
    zwp_virtual_keyboard_v1* _keyboard = nullptr;
    Keymap _keymap;
    bool _has_keymap = false;
    std::chrono::steady_clock::time_point _epoch = std::chrono::steady_clock::now();
};

} // namespace tessivo::platform::wayland
