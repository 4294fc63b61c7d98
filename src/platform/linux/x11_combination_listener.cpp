/*
 * Watches for one global key combination through passive grabs on the root window and calls a
 * callback when it is pressed. start() turns the text into keycode and modifier pairs, grabs each
 * of them and only then hands the connection to a thread. That thread runs _run, filters out
 * repeats and calls the callback. stop() wakes and joins the thread before it uses the connection
 * again to release the grabs.
 */
#include "platform/linux/x11_combination_listener.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/quote.h"

#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <map>
#include <set>

namespace tessivo::platform::x11 {

namespace {

// The fallback mask applies when the server's modifier map does not list the left key.
struct Modifier {
    unsigned long left, right; // keysyms of the two keys
    unsigned fallback_mask;
};

const std::map<std::string, Modifier>& modifier_keys() {
    static const std::map<std::string, Modifier> table = {
        {"ctrl", {XK_Control_L, XK_Control_R, ControlMask}},
        {"shift", {XK_Shift_L, XK_Shift_R, ShiftMask}},
        {"alt", {XK_Alt_L, XK_Alt_R, Mod1Mask}},
        {"cmd", {XK_Super_L, XK_Super_R, Mod4Mask}},
    };
    return table;
}

const std::map<std::string, unsigned long>& named_keysyms() {
    static const std::map<std::string, unsigned long> table = [] {
        std::map<std::string, unsigned long> t = {
            {"space", XK_space},   {"enter", XK_Return},  {"tab", XK_Tab}, {"backspace", XK_BackSpace},
            {"delete", XK_Delete}, {"escape", XK_Escape}, {"up", XK_Up},   {"down", XK_Down},
            {"left", XK_Left},     {"right", XK_Right},
        };
        for (int i = 1; i <= 12; ++i)
            t["f" + std::to_string(i)] = XK_F1 + i - 1;
        return t;
    }();
    return table;
}

// The modifier bit that a keysym's key sets in this server's modifier map.
unsigned modifier_mask_of(Display* display, unsigned long keysym, unsigned fallback) {
    KeyCode keycode = XKeysymToKeycode(display, keysym);
    XModifierKeymap* map = XGetModifierMapping(display);
    unsigned mask = 0;
    // Unused slots in the map hold 0, so a keysym without a keycode must not be searched for; it
    // would match such a slot.
    if (map && keycode) {
        for (int mod = 0; mod < 8 && !mask; ++mod)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[mod * map->max_keypermod + k] == keycode)
                    mask = 1u << mod;
    }
    if (map)
        XFreeModifiermap(map);
    return mask ? mask : fallback;
}

} // namespace

X11CombinationListener::X11CombinationListener(std::string combination, std::function<void()> on_activate)
    : _combination(std::move(combination)), _on_activate(std::move(on_activate)) {}

X11CombinationListener::~X11CombinationListener() {
    stop();
}

// Splits the combination at "+" and returns the grabs it needs, before lock variants.
// "<ctrl>+<shift>+a" gives one grab: the key of "a" with ControlMask | ShiftMask. "<ctrl>+<alt>"
// gives up to four: each Ctrl key with the Alt mask and each Alt key with the Ctrl mask. Unknown
// parts, a second ordinary key or a key missing from the keyboard throw.
std::vector<X11CombinationListener::Grab> X11CombinationListener::_resolve_grabs(Display* display) const {
    unsigned modifiers = 0;
    std::vector<std::string> modifier_names;
    std::vector<std::pair<std::string, unsigned long>> keys; // part, keysym
    size_t begin = 0;
    while (true) {
        size_t end = _combination.find('+', begin);
        std::string part = _combination.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // Names need both brackets and something between them, so a lone "<" is still looked up as
        // an ordinary character.
        bool named = part.size() > 2 && part.front() == '<' && part.back() == '>';
        std::string name = named ? part.substr(1, part.size() - 2) : part;
        if (named && modifier_keys().contains(name)) {
            const Modifier& m = modifier_keys().at(name);
            modifiers |= modifier_mask_of(display, m.left, m.fallback_mask);
            modifier_names.push_back(name);
        } else if (named && named_keysyms().contains(name)) {
            keys.emplace_back(part, named_keysyms().at(name));
        } else if (!named && utf8_to_keysym(part) != 0) {
            keys.emplace_back(part, utf8_to_keysym(part));
        } else {
            throw Error("unknown key " + quote(part) + " in hotkey " + quote(_combination));
        }
        if (end == std::string::npos)
            break;
        begin = end + 1;
    }
    if (keys.size() > 1)
        throw Error("hotkey " + quote(_combination) + " names more than one key besides ctrl, shift, alt and cmd");

    std::vector<Grab> grabs;
    auto add = [&](const std::string& part, unsigned long keysym, unsigned mods) {
        KeyCode keycode = XKeysymToKeycode(display, keysym);
        if (keycode == 0)
            throw Error("key " + quote(part) + " of hotkey " + quote(_combination) + " is not on the keyboard");
        grabs.push_back({keycode, mods});
    };
    if (!keys.empty()) {
        add(keys.front().first, keys.front().second, modifiers);
    } else {
        // Modifiers only: the combination completes with whichever modifier key comes last.
        for (const std::string& name : modifier_names) {
            const Modifier& m = modifier_keys().at(name);
            // A key event carries the modifier state from before the press, so the mask leaves out
            // the key that completes the combination.
            unsigned others = 0;
            for (const std::string& other : modifier_names)
                if (other != name)
                    others |= modifier_mask_of(display, modifier_keys().at(other).left,
                                               modifier_keys().at(other).fallback_mask);
            add("<" + name + ">", m.left, others);
            // The right-hand key is optional, as many keyboards lack one, whereas a missing
            // left-hand key throws in add.
            if (XKeysymToKeycode(display, m.right))
                add("<" + name + ">", m.right, others);
        }
    }
    return grabs;
}

// Works on local variables until every grab has succeeded, so an exception leaves the object as it
// was before the call.
void X11CombinationListener::start() {
    if (_thread.joinable())
        throw Error("the combination listener is already running");
    DisplayPtr display = open_display("hotkey listener");
    std::vector<Grab> base = _resolve_grabs(display.get());

    // The grab must also match while Caps Lock or Num Lock is on.
    unsigned num_lock = modifier_mask_of(display.get(), XK_Num_Lock, Mod2Mask);
    // A grab matches only the exact modifier state, so each lock combination needs its own: four
    // base grabs become sixteen.
    const unsigned lock_variants[] = {0, LockMask, num_lock, LockMask | num_lock};
    Window root = DefaultRootWindow(display.get());
    std::vector<Grab> grabs;
    {
        ErrorTrap trap(display.get());
        for (const Grab& g : base)
            for (unsigned lock : lock_variants) {
                XGrabKey(display.get(), int(g.keycode), g.modifiers | lock, root, False, GrabModeAsync, GrabModeAsync);
                grabs.push_back({g.keycode, g.modifiers | lock});
            }
        // XGrabKey returns no result of its own; a refusal shows up as an X error once the
        // connection is synced.
        if (int code = trap.sync()) {
            std::string reason = code == BadAccess ? "another program already holds this key combination"
                                                   : "the X server refused the key grab";
            throw Error("cannot grab hotkey " + quote(_combination) + ": " + reason + " (" + trap.describe(code) + ")");
        }
    }
    Bool supported = False;
    // Without this, a held key sends release and press pairs, and each release would clear the key
    // from the set in _run and let the callback fire again.
    XkbSetDetectableAutoRepeat(display.get(), True, &supported);
    XSync(display.get(), False);

    // The members are filled before the thread starts, because _run reads _display straight away.
    _display = std::move(display);
    _grabs = std::move(grabs);
    _thread = named_thread("hotkey-listener", [this] { _run(); });
}

void X11CombinationListener::_run() {
    auto log = logging::get("tessivo.platform");
    std::set<unsigned> down; // grabbed keys held now: repeats of a held key do not fire again
    Display* display = _display.get();
    while (wait_for_events(display, &_wake)) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == KeyRelease) {
                down.erase(event.xkey.keycode);
            } else if (event.type == KeyPress && down.insert(event.xkey.keycode).second) {
                try {
                    // Runs on the listener thread, so a slow callback delays later presses. It
                    // must not call stop(), which joins this same thread. Standard exceptions are
                    // logged here, since one leaving the thread would end the process.
                    _on_activate();
                } catch (const std::exception& e) {
                    logging::log_exception(*log, spdlog::level::err, e,
                                           std::string("Hotkey callback failed: ") + e.what());
                }
            }
        }
    }
}

void X11CombinationListener::stop() {
    if (!_thread.joinable())
        return;
    _wake.wake();
    // Joined first, so that the connection is no longer in use by _run when the grabs are released
    // and the display is closed.
    _thread.join();
    Window root = DefaultRootWindow(_display.get());
    {
        ErrorTrap trap(_display.get());
        for (const Grab& g : _grabs)
            XUngrabKey(_display.get(), int(g.keycode), g.modifiers, root);
        trap.sync();
    }
    _grabs.clear();
    _display.reset();
}

} // namespace tessivo::platform::x11
