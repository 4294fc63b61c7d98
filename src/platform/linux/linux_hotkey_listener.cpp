#include "platform/linux/linux_hotkey_listener.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/quote.h"
#include "platform/hotkey_notation.h"
#include "platform/linux/desktop_shortcuts.h"
#include "platform/linux/linux_session.h"
#include "platform/linux/x11_combination_listener.h"
#include "platform/linux/x11_key_listener.h"

#include <memory>
#include <set>

namespace tessivo::platform {

LinuxHotkeyListener::LinuxHotkeyListener(HotkeyMode mode) : _mode(mode) {
    log_session_paths();
}

LinuxHotkeyListener::~LinuxHotkeyListener() {
    stop();
}

void LinuxHotkeyListener::register_hotkey(const std::string& hotkey, Callback on_press, Callback on_release) {
    _hotkey = hotkey;
    _on_press = on_press ? std::move(on_press) : [] {};
    _on_release = std::move(on_release);
}

std::string LinuxHotkeyListener::notice() const {
    return wayland_hotkey_notice(detect_session(session_environment()), _hotkey, _mode);
}

void LinuxHotkeyListener::start() {
    if (_started)
        throw Error("a hotkey listener is started only once");
    _started = true;
    if (const std::string words = notice(); !words.empty())
        logging::get("tessivo.platform")->warn("{}", words);
    if (_mode == HotkeyMode::toggle)
        _start_toggle();
    else
        _start_push_to_talk();
}

void LinuxHotkeyListener::_start_toggle() {
    std::string converted = convert_hotkey(_hotkey);
    auto listener = std::make_unique<x11::X11CombinationListener>(converted, _on_press);
    listener->start();
    _listener = std::move(listener);
    logging::get("tessivo.platform")->debug("Hotkey {} listening as {}", quote(_hotkey), quote(converted));
}

void LinuxHotkeyListener::_start_push_to_talk() {
    _ptt = std::make_unique<PushToTalkState>(parse_ptt_keys(_hotkey), _on_press, _on_release);
    logging::get("tessivo.platform")
        ->debug("Push-to-talk hotkey {} listening for {}", quote(_hotkey), to_string(_ptt->keys()));
    // The combination is grabbed as in toggle mode, so none of its key events
    // reaches the focused window; the grab's own events are only swallowed.
    auto grab = std::make_unique<x11::X11CombinationListener>(convert_hotkey(_hotkey), [] {});
    grab->start();
    // Presses and releases are followed by the key listener, which sees them
    // whoever holds the keyboard; a release it missed is found by polling the
    // keyboard's state while a combination key counts as held.
    PushToTalkState* state = _ptt.get();
    auto listener = std::make_shared<x11::X11KeyListener*>(nullptr); // set before its thread starts
    auto tick = [state, listener] {
        std::set<Key> stale;
        for (const Key& key : state->keys_down())
            if (state->keys().contains(key))
                stale.insert(key);
        if (stale.empty())
            return;
        for (const Key& key : (*listener)->held_keys())
            stale.erase(normalize_key(key));
        for (const Key& key : stale) {
            logging::get("tessivo.platform")->debug("Push-to-talk key {} found released", to_string(key));
            state->key_up(key);
        }
    };
    auto keys = std::make_unique<x11::X11KeyListener>([state](const Key& key) { state->key_down(key); },
                                                      [state](const Key& key) { state->key_up(key); }, tick);
    *listener = keys.get();
    keys->start();
    _ptt_grab = std::move(grab);
    _ptt_listener = std::move(keys);
}

void LinuxHotkeyListener::stop() {
    if (_listener)
        _listener->stop();
    if (_ptt_listener)
        _ptt_listener->stop();
    if (_ptt_grab)
        _ptt_grab->stop();
    // A recording held open by the combination must not outlive the listener.
    if (_ptt && _ptt->active() && !_ptt->keys().empty()) {
        logging::get("tessivo.platform")->debug("Push-to-talk stopped while held: releasing");
        _ptt->key_up(*_ptt->keys().begin());
    }
}

} // namespace tessivo::platform
