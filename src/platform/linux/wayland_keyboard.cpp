/*
 * Types text by giving a virtual keyboard a keymap made for that text and then pressing its keys.
 * Characters become keysyms, the keysyms are cut into stretches that fit one keymap, and each
 * stretch is compiled with xkbcommon, handed over as a memory file and typed in batches. A keymap
 * has to reach the compositor before any key, so both typing and pasting make sure one is set
 * first. The current keymap is kept between calls and reused while it still covers the text.
 */
#include "platform/linux/wayland_keyboard.h"

#include "core/errno_text.h"
#include "core/errors.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

namespace tessivo::platform::wayland {

namespace {

// xkb codes are evdev codes plus 8, so this key is sent as evdev code 1.
constexpr std::uint32_t FIRST_KEY = 9; // xkb key code of the first character key

// WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 and WL_KEYBOARD_KEY_STATE_PRESSED/RELEASED.
constexpr std::uint32_t FORMAT_XKB_V1 = 1;
constexpr std::uint32_t KEY_PRESSED = 1;
constexpr std::uint32_t KEY_RELEASED = 0;
constexpr std::uint32_t SHIFT_MASK = 1; // Shift is the first modifier of every xkb keymap

std::string keysym_name(std::uint32_t keysym) {
    char name[64];
    if (xkb_keysym_get_name(keysym, name, sizeof name) < 0)
        throw Error("no name for keysym " + std::to_string(keysym));
    return name;
}

// These deleters let build_keymap throw at any step without leaking the xkbcommon objects.
struct ContextFree {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapFree {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};

// A file holding `text` only in memory, for the compositor to map.
int keymap_file(const std::string& text) {
    // The caller owns the returned descriptor and must close it. MFD_CLOEXEC keeps it out of
    // programs this process starts.
    int fd = memfd_create("tessivo-keymap", MFD_CLOEXEC);
    if (fd < 0)
        throw Error("cannot hold the keymap: " + errno_text(errno));
    size_t done = 0;
    while (done < text.size() + 1) { // with its terminating zero
        ssize_t n = write(fd, text.c_str() + done, text.size() + 1 - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes counts as failure too, or the loop could spin forever. errno is
        // saved because close may change it.
        if (n <= 0) {
            int err = errno;
            close(fd);
            throw Error("cannot hold the keymap: " + errno_text(err));
        }
        done += size_t(n);
    }
    return fd;
}

} // namespace

// Newline and tab are tested first because the control range below 0x20 would reject them; a
// carriage return does get 0. Surrogates and values above 0x10FFFF are no characters and get 0
// too. For example, U+00E9 gives the legacy keysym 0xE9, while U+1F600 gives 0x0101F600.
std::uint32_t keysym_for(char32_t c) {
    if (c == '\n')
        return XKB_KEY_Return;
    if (c == '\t')
        return XKB_KEY_Tab;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
        return 0;
    // The legacy keysym where there is one (what a real layout sends for the
    // character), else the keysym that stands for the code point itself.
    return xkb_utf32_to_keysym(std::uint32_t(c));
}

// An empty range is held by every keymap, even one without character keys.
bool Keymap::holds(const std::vector<std::uint32_t>& keysyms, std::size_t begin, std::size_t end) const {
    for (std::size_t i = begin; i < end; ++i)
        if (!key.contains(keysyms[i]))
            return false;
    return true;
}

// Numbers distinct keysyms in order of first appearance. For "hello", h, e, l and o get xkb codes
// 9 to 12 and are stored as evdev codes 1 to 4; the second l is skipped, and the other 240 keys
// become VoidSymbol. An empty range is valid and leaves just Shift and Insert usable.
Keymap build_keymap(const std::vector<std::uint32_t>& keysyms, std::size_t begin, std::size_t end) {
    Keymap keymap;
    std::string codes, symbols;
    for (std::size_t i = begin; i < end; ++i) {
        std::uint32_t keysym = keysyms[i];
        if (keymap.key.contains(keysym))
            continue;
        // With 244 keys from code 9 the last one is 252, so one more would collide with Shift at
        // 253.
        if (keymap.key.size() == Keymap::CHARACTER_KEYS)
            throw Error("more distinct characters than keys in one keymap");
        // Has to be computed before the insertion below, which raises the size it is based on.
        const std::uint32_t code = FIRST_KEY + std::uint32_t(keymap.key.size());
        keymap.key[keysym] = code - 8;
        codes += "    <K" + std::to_string(code) + "> = " + std::to_string(code) + ";\n";
        symbols += "    key <K" + std::to_string(code) + "> { [ " + keysym_name(keysym) + " ] };\n";
    }
    // Every keymap has the same keys, the unused ones without a symbol:
    // XWayland (22.1) crashes when a new keymap has fewer keys than the last.
    for (std::size_t i = keymap.key.size(); i < Keymap::CHARACTER_KEYS; ++i) {
        const std::string code = std::to_string(FIRST_KEY + i);
        codes.append("    <K").append(code).append("> = ").append(code).append(";\n");
        symbols.append("    key <K").append(code).append("> { [ VoidSymbol ] };\n");
    }
    // Back from evdev to xkb numbering: 253 and 254.
    const std::string shift = std::to_string(Keymap::SHIFT_KEY + 8), insert = std::to_string(Keymap::INSERT_KEY + 8);
    const std::string source = "xkb_keymap {\n"
                               "xkb_keycodes \"tessivo\" {\n"
                               "    minimum = 8;\n    maximum = 255;\n" +
                               codes + "    <LFSH> = " + shift + ";\n    <INS> = " + insert +
                               ";\n};\n"
                               // The system's usual key types and modifier
                               // actions, as every layout has them: XWayland
                               // (which takes this keymap too) relies on them.
                               "xkb_types \"tessivo\" { include \"complete\" };\n"
                               "xkb_compatibility \"tessivo\" { include \"complete\" };\n"
                               "xkb_symbols \"tessivo\" {\n" +
                               symbols +
                               "    key <LFSH> { [ Shift_L ] };\n"
                               "    key <INS> { [ Insert ] };\n"
                               "    modifier_map Shift { <LFSH> };\n"
                               "};\n"
                               "};\n";
    std::unique_ptr<xkb_context, ContextFree> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context)
        throw Error("cannot create an xkbcommon context");
    // Compiled here so that a bad keymap fails in this process, before anything is sent to the
    // compositor.
    std::unique_ptr<xkb_keymap, KeymapFree> compiled(xkb_keymap_new_from_string(
        context.get(), source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!compiled)
        throw Error("the keymap for the text does not compile");
    // Writing out the compiled keymap resolves the "complete" includes, so the receiver needs no
    // xkb data files to read it. The string is allocated with malloc, hence the free.
    char* text = xkb_keymap_get_as_string(compiled.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    if (!text)
        throw Error("the keymap for the text cannot be written out");
    keymap.text = text;
    std::free(text);
    return keymap;
}

// Each entry is the exclusive end of a stretch. With at most 2 distinct keysyms, a b a c gives 3
// and 4: the second a is already known, while c would be the third and starts a new stretch. Empty
// input gives the single end 0.
std::vector<std::size_t> keymap_breaks(const std::vector<std::uint32_t>& keysyms, std::size_t distinct) {
    std::vector<std::size_t> breaks;
    std::set<std::uint32_t> seen;
    for (std::size_t i = 0; i < keysyms.size(); ++i) {
        if (!seen.contains(keysyms[i]) && seen.size() == distinct) {
            breaks.push_back(i);
            seen.clear();
        }
        seen.insert(keysyms[i]);
    }
    breaks.push_back(keysyms.size());
    return breaks;
}

VirtualKeyboard::VirtualKeyboard(Connection& connection) : _connection(connection) {
    if (!connection.virtual_keyboard_manager())
        throw Error("the Wayland compositor offers no virtual keyboard");
    // Read before the keyboard is created, because this program's own keyboard can itself add the
    // capability to the seat.
    const bool first = !connection.seat_has_keyboard();
    _keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection.virtual_keyboard_manager(),
                                                                        connection.seat());
    _connection.roundtrip();
    if (first)
        std::this_thread::sleep_for(FIRST_KEYBOARD_WAIT);
}

// Uses the connection, so the Connection must outlive this object. It flushes directly rather than
// through the Connection's methods, which can throw.
VirtualKeyboard::~VirtualKeyboard() {
    if (_keyboard) {
        zwp_virtual_keyboard_v1_destroy(_keyboard);
        wl_display_flush(_connection.display());
    }
}

// Milliseconds since this object was created, from a clock that never goes backwards; the 32-bit
// value wraps after about 49.7 days.
std::uint32_t VirtualKeyboard::_time() const {
    using namespace std::chrono;
    return std::uint32_t(duration_cast<milliseconds>(steady_clock::now() - _epoch).count());
}

void VirtualKeyboard::_use(Keymap keymap) {
    int fd = keymap_file(keymap.text);
    // The size counts the terminating zero that keymap_file wrote as well.
    zwp_virtual_keyboard_v1_keymap(_keyboard, FORMAT_XKB_V1, fd, std::uint32_t(keymap.text.size() + 1));
    close(fd); // the request holds its own copy of the descriptor once sent
    // Starts the new keymap with no modifier held, so its first key gives the plain symbol.
    zwp_virtual_keyboard_v1_modifiers(_keyboard, 0, 0, 0, 0);
    _keymap = std::move(keymap);
    _has_keymap = true;
    // The compositor has compiled it and sent it on before the first key of it.
    _connection.roundtrip();
}

void VirtualKeyboard::_key(std::uint32_t key, bool down) {
    zwp_virtual_keyboard_v1_key(_keyboard, _time(), key, down ? KEY_PRESSED : KEY_RELEASED);
}

// `typed` moves only after a roundtrip succeeds, so after an exception it still holds the last
// confirmed count and the caller can go on from there. For 100 keysyms in one stretch it becomes
// 32, 64, 96 and 100, with a pause after each but the last.
void VirtualKeyboard::type(const std::vector<std::uint32_t>& keysyms, std::size_t& typed) {
    typed = 0;
    std::size_t begin = 0;
    for (std::size_t end : keymap_breaks(keysyms, Keymap::CHARACTER_KEYS)) {
        // A keymap left from an earlier stretch or call is reused when it covers this one, which
        // saves the build, the roundtrip and the pause.
        if (!_has_keymap || !_keymap.holds(keysyms, begin, end)) {
            if (begin > 0)
                std::this_thread::sleep_for(KEYMAP_CHANGE_PAUSE);
            _use(build_keymap(keysyms, begin, end));
        }
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint32_t key = _keymap.key.at(keysyms[i]);
            _key(key, true);
            _key(key, false);
            // The end of a stretch forces a roundtrip even for a short batch, so its keys are
            // confirmed before the next keymap replaces this one.
            if ((i + 1 - begin) % CHARACTERS_PER_ROUNDTRIP == 0 || i + 1 == end) {
                _connection.roundtrip();
                typed = i + 1;
                if (i + 1 < keysyms.size())
                    std::this_thread::sleep_for(PAUSE_PER_ROUNDTRIP);
            }
        }
        begin = end;
    }
}

void VirtualKeyboard::paste_keystroke() {
    // Any keymap will do, since each one carries Shift and Insert; an empty one is built only if
    // nothing was typed before.
    if (!_has_keymap)
        _use(build_keymap({}, 0, 0));
    // Keys of a virtual keyboard change no modifier on their own: the state
    // goes with them.
    _key(Keymap::SHIFT_KEY, true);
    zwp_virtual_keyboard_v1_modifiers(_keyboard, SHIFT_MASK, 0, 0, 0);
    _key(Keymap::INSERT_KEY, true);
    _key(Keymap::INSERT_KEY, false);
    _key(Keymap::SHIFT_KEY, false);
    // Without this the Shift state would stay set and affect the keys typed next.
    zwp_virtual_keyboard_v1_modifiers(_keyboard, 0, 0, 0, 0);
    _connection.roundtrip();
}

} // namespace tessivo::platform::wayland
