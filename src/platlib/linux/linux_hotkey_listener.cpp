/*
 * Runs one hotkey in one of two ways, chosen by the mode when it starts. Toggle mode hands the
 * converted combination to a combination listener with only the press callback; any other mode
 * feeds raw key events into a push-to-talk state that gets both callbacks. The hotkey is read at
 * start, so it has to be registered before that.
 */
#include "platlib/linux/linux_hotkey_listener.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/repr.h"
#include "platlib/hotkey_notation.h"
#include "platlib/linux/linux_session.h"
#include "platlib/linux/x11_combination_listener.h"
#include "platlib/linux/x11_key_listener.h"

namespace tessivo::platform {

LinuxHotkeyListener::LinuxHotkeyListener(std::string mode) : _mode(std::move(mode)) {
    warn_if_wayland_session();
}

LinuxHotkeyListener::~LinuxHotkeyListener() {
    stop();
}

void LinuxHotkeyListener::register_hotkey(const std::string& hotkey, Callback on_press, Callback on_release) {
    _hotkey = hotkey;
    // An empty press callback becomes one that does nothing, so it can be called without a check;
    // the release callback is passed on as it is.
    _on_press = on_press ? std::move(on_press) : [] {};
    _on_release = std::move(on_release);
}

void LinuxHotkeyListener::start() {
    if (_started)
        throw Error("a hotkey listener is started only once");
    // Set before the work begins, so a start that throws also uses up this object.
    _started = true;
    if (_mode == MODE_TOGGLE)
        _start_toggle();
    else
        _start_push_to_talk();
}

void LinuxHotkeyListener::_start_toggle() {
    std::string converted = _convert_hotkey(_hotkey);
    auto listener = std::make_unique<x11::X11CombinationListener>(converted, _on_press);
    listener->start();
    // Kept only once it has started: if start throws, the local pointer destroys the listener and
    // stop finds nothing to stop.
    _listener = std::move(listener);
    logging::get("tessivo.platform")->debug("Hotkey {} listening as {}", repr(_hotkey), repr(converted));
}

void LinuxHotkeyListener::_start_push_to_talk() {
    _ptt = std::make_unique<PushToTalkState>(_parse_ptt_keys(_hotkey), _on_press, _on_release);
    logging::get("tessivo.platform")
        ->debug("Push-to-talk hotkey {} listening for {}", repr(_hotkey), to_string(_ptt->keys()));
    // The key callbacks hold a plain pointer into _ptt, so that state must stay in place for as
    // long as the key listener can call them.
    PushToTalkState* state = _ptt.get();
    auto listener = std::make_unique<x11::X11KeyListener>([state](const Key& key) { state->key_down(key); },
                                                          [state](const Key& key) { state->key_up(key); });
    listener->start();
    _ptt_listener = std::move(listener);
}

void LinuxHotkeyListener::stop() {
    if (_listener)
        _listener->stop();
    if (_ptt_listener)
        _ptt_listener->stop();
}

} // namespace tessivo::platform
