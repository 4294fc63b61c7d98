/*
 * Works out what the current layout can type and counts the key presses that reach the server.
 * decode_utf8() yields the characters that KeyboardLayout checks against a set of keysyms gathered
 * once in its constructor. KeystrokeCounter uses its own connection, where raw key events queue up
 * until count() drains them. Its start() and stop() both go through count() to settle what is
 * still queued.
 */
#include "platform/linux/x11_keyboard.h"

#include "core/errors.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>

namespace tessivo::platform::x11 {

// On failure `out` keeps the characters decoded before the bad byte, so callers must check the
// result before using it.
bool decode_utf8(const std::string& text, std::vector<CodePoint>& out) {
    out.clear();
    auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    for (size_t i = 0; i < text.size();) {
        unsigned char lead = b(i);
        // Zero marks a byte that cannot start a character, such as a continuation byte.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size())
            return false;
        char32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (size_t k = 1; k < length; ++k) {
            if ((b(i + k) & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = (cp << 6) | (b(i + k) & 0x3F);
        }
        static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
        // Rejects overlong forms, values past Unicode's end and surrogates. C0 AF decodes to 0x2F,
        // below the two-byte minimum of 0x80.
        if (cp < MIN_FOR_LENGTH[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.push_back({cp, i});
        i += length;
    }
    return true;
}

namespace {

unsigned long keysym_of(char32_t c) {
    if (c == '\n')
        return XK_Return;
    if (c == '\t')
        return XK_Tab;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return NoSymbol;
    // Latin-1 characters are their own keysyms; the rest carry the Unicode flag, so U+20AC becomes
    // 0x010020AC.
    return c <= 0xFF ? c : 0x01000000 | c;
}

} // namespace

KeyboardLayout::KeyboardLayout(Display* display) {
    XkbDescPtr desc = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!desc)
        throw Error("cannot read the keyboard layout from the X server");
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    for (int keycode = desc->min_key_code; keycode <= desc->max_key_code; ++keycode) {
        for (unsigned mods : {0u, unsigned(ShiftMask)}) {
            unsigned consumed = 0;
            KeySym keysym = NoSymbol;
            // Translating with the active group gives the symbol the key produces in that layout.
            // A later group switch needs a new KeyboardLayout.
            if (XkbTranslateKeyCode(desc, KeyCode(keycode), XkbBuildCoreState(mods, state.group), &consumed, &keysym) &&
                keysym != NoSymbol)
                _keysyms.insert(keysym);
        }
    }
    XkbFreeKeyboard(desc, 0, True);
}

bool KeyboardLayout::can_type(char32_t c) const {
    unsigned long keysym = keysym_of(c);
    if (keysym == NoSymbol)
        return false;
    // Latin-1 letters may be listed under their legacy keysym or the Unicode one.
    return _keysyms.contains(keysym) || (c <= 0xFF && _keysyms.contains(0x01000000 | c));
}

bool KeyboardLayout::can_type_all(const std::vector<CodePoint>& text) const {
    for (const CodePoint& c : text)
        if (!can_type(c.value))
            return false;
    return true;
}

KeystrokeCounter::KeystrokeCounter() : _display(open_display("keystroke counter")) {
    Display* d = _display.get();
    int event = 0, error = 0;
    if (!XQueryExtension(d, "XInputExtension", &_opcode, &event, &error))
        throw Error("the X server has no XInput extension");
    int major = 2, minor = 1;
    // From version 2.1 raw events also arrive while another client holds a grab, which the count
    // depends on.
    if (XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1))
        throw Error("the X server's XInput is older than 2.1");
    XModifierKeymap* map = XGetModifierMapping(d);
    if (map) {
        // The map has eight rows, one per modifier, and a zero marks an unused slot.
        for (int i = 0; i < 8 * map->max_keypermod; ++i)
            if (map->modifiermap[i])
                _modifier_keycodes.insert(map->modifiermap[i]);
        XFreeModifiermap(map);
    }
    XSync(d, False);
}

void KeystrokeCounter::_select(bool on) {
    Display* d = _display.get();
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on)
        XISetMask(bits, XI_RawKeyPress);
    // An empty mask cancels the selection. Choosing master devices avoids a second report of the
    // same press from the physical device.
    XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
}

void KeystrokeCounter::start() {
    _select(true);
    // Drains events left from before and confirms the selection with a round trip, so the zero
    // below is a true starting point.
    count();
    _count = 0;
}

void KeystrokeCounter::stop() {
    _select(false);
    // Collects presses queued before the selection ended, so a later count() still returns the
    // full total.
    count();
}

std::uint64_t KeystrokeCounter::count() {
    Display* d = _display.get();
    // Every event the server generated before this round trip is queued before its reply.
    XSync(d, False);
    while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        // The opcode tells XInput's generic events from those of other extensions. Once
        // XGetEventData() succeeds, the data must be freed.
        if (event.xcookie.type == GenericEvent && event.xcookie.extension == _opcode &&
            XGetEventData(d, &event.xcookie)) {
            if (event.xcookie.evtype == XI_RawKeyPress) {
                auto* raw = static_cast<XIRawEvent*>(event.xcookie.data);
                // For a raw key event `detail` is the keycode. Shift plus a letter gives two
                // events but counts as one.
                if (!_modifier_keycodes.contains(unsigned(raw->detail)))
                    ++_count;
            }
            XFreeEventData(d, &event.xcookie);
        }
    }
    return _count;
}

} // namespace tessivo::platform::x11
