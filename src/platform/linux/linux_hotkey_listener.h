#pragma once

#include "platform/contracts/hotkey_listener.h"
#include "platform/push_to_talk.h"

#include <memory>
#include <string>

namespace tessivo::platform {

namespace x11 {
class X11CombinationListener;
class X11KeyListener;
} // namespace x11

// The hotkey on X11: a grabbed key combination in toggle mode; in push-to-talk
// mode the same grab (so the focused window gets none of the combination's key
// events) and the XRecord key listener with the push-to-talk state machine,
// which also polls the keyboard for a release it missed. register_hotkey, start
// and stop on the owner's thread (GUI); callbacks on the listener's thread
// (and on_release on the caller's thread when stop ends a held push-to-talk).
class LinuxHotkeyListener : public HotkeyListener {
public:
    explicit LinuxHotkeyListener(HotkeyMode mode = HotkeyMode::toggle);
    ~LinuxHotkeyListener() override;

    void register_hotkey(const std::string& hotkey, Callback on_press, Callback on_release = {}) override;
    void start() override;
    void stop() override;
    // In a Wayland session: that the hotkey reaches only X11 windows (or
    // nothing) and how to bind the control commands on this desktop.
    std::string notice() const override;

private:
    void _start_toggle();
    void _start_push_to_talk();

    HotkeyMode _mode;
    std::string _hotkey;
    Callback _on_press = [] {};
    Callback _on_release;
    bool _started = false;
    std::unique_ptr<x11::X11CombinationListener> _listener;
    std::unique_ptr<x11::X11CombinationListener> _ptt_grab;
    std::unique_ptr<x11::X11KeyListener> _ptt_listener;
    // The combination set, the held set and the active flag; touched only by the key listener's thread.
    std::unique_ptr<PushToTalkState> _ptt;
};

} // namespace tessivo::platform
