#pragma once

#include "platform/linux/x11_support.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace tessivo::platform::x11 {

// One character of a UTF-8 text and where its bytes begin.
struct CodePoint {
    char32_t value;
    size_t offset;
};

// Splits UTF-8 text into characters; false when the text is not valid UTF-8.
bool decode_utf8(const std::string& text, std::vector<CodePoint>& out);

// The characters the keyboard layout in use types with a key alone or with
// Shift, in the active group: what a typing tool can type without changing the
// key mapping. Read once from the server; used on the reading thread.
class KeyboardLayout {
public:
    // Throws when the server's keyboard description cannot be read.
    explicit KeyboardLayout(Display* display);

    // Newline and tab count as typeable when Return and Tab are on the keyboard.
    bool can_type(char32_t c) const;
    bool can_type_all(const std::vector<CodePoint>& text) const;

private:
    std::set<unsigned long> _keysyms;
};

// Counts the key presses of keys other than modifiers anywhere on the server
// (XInput 2 raw events, which no grab withholds), so a typing tool stopped
// part-way tells how many characters it sent. Owned and used by one thread.
class KeystrokeCounter {
public:
    // Throws when the server has no XInput 2.
    KeystrokeCounter();

    // Starts counting from zero.
    void start();
    // The presses the server has processed since start, up to now (a round trip).
    std::uint64_t count();
    // Stops counting (the server sends nothing more).
    void stop();

private:
    void _select(bool on);

    DisplayPtr _display;
    int _opcode = 0;
    std::set<unsigned> _modifier_keycodes;
    std::uint64_t _count = 0;
};

} // namespace tessivo::platform::x11
