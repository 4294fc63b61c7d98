#pragma once

#include "platform/contracts/hotkey_listener.h"
#include "platform/push_to_talk.h"
#include "platform/windows/windows_keyboard_hook.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace tessivo::platform {

// The modifier bits and the virtual key that RegisterHotKey takes for a
// hotkey string: MOD_NOREPEAT always, ctrl/shift/alt/win as modifiers, a name
// of the virtual-key table or a single character (through the keyboard
// layout) as the key, the last such part winning; every other part, "cmd"
// included, is ignored. The key is 0 when the hotkey has none.
std::pair<unsigned, unsigned> parse_registerhotkey(const std::string& hotkey);

// The key the combination listener and push-to-talk take for one part of a
// hotkey string, as a set (the shared notation's rules).
std::set<Key> combination_keys(const std::string& hotkey);

// The hotkey on Windows. Toggle mode: RegisterHotKey on the "hotkey-reg"
// thread, which runs a message loop and calls on_press for each WM_HOTKEY;
// when the hotkey has no key RegisterHotKey can take, or the system refuses
// it (another program holds it), a combination listener on a low-level
// keyboard hook instead. Push-to-talk: the key listener (the same hook) with
// the shared state machine. The combination's key events are taken from the
// focused application in both modes. register_hotkey/start/stop on the
// owner's thread; callbacks on the listener's own thread.
class WindowsHotkeyListener : public HotkeyListener {
public:
    explicit WindowsHotkeyListener(HotkeyMode mode = HotkeyMode::toggle);
    ~WindowsHotkeyListener() override;

    void register_hotkey(const std::string& hotkey, Callback on_press, Callback on_release = {}) override;
    void start() override;
    // Ends the registration loop (WM_QUIT) and waits for the hotkey to be
    // unregistered, then stops the listeners; a new listener can take the
    // same combination at once.
    void stop() override;

private:
    void _start_toggle();
    void _start_push_to_talk();
    void _registration_loop(unsigned modifiers, unsigned virtual_key);
    void _start_fallback();
    // The hook's handler: feeds the state machine; true when the event is taken.
    bool _on_key(const Key& key, bool down, bool log_steps);

    HotkeyMode _mode;
    std::string _hotkey;
    Callback _on_press = [] {};
    Callback _on_release;
    bool _started = false;
    // The combination listener of the fall-back; written by the thread that
    // runs the fall-back, read by stop after that thread has ended.
    std::unique_ptr<windows::KeyboardHook> _listener;
    std::unique_ptr<windows::KeyboardHook> _ptt_listener;
    // Toggle mode with a registered hotkey: takes the release of its key.
    std::unique_ptr<windows::KeyboardHook> _release_hook;
    // Push-to-talk state (and the fall-back's combination state); touched only by the hook's thread.
    std::unique_ptr<PushToTalkState> _ptt;
    // Keys whose press was taken, so their release is taken too; touched by one hook thread only.
    std::set<Key> _taken_keys;
    std::thread _reg_thread;
    std::mutex _reg_mutex;
    std::condition_variable _reg_cv;
    unsigned long _reg_thread_id = 0; // 0 until the registration thread has its message queue
};

} // namespace tessivo::platform
