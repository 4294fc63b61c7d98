#pragma once

#include "platform/hotkey_notation.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tessivo::platform::windows {

// Marks the input this program synthesizes (the extra-information field of
// SendInput), so its own key listeners leave it alone.
inline constexpr std::uintptr_t OWN_INPUT_TAG = 0x7E55170;

// The identity of a virtual key in the notation's terms: side-specific
// modifiers ("ctrl_l", "shift_r", "alt_l", ...), the Windows keys as "cmd",
// named keys ("space", "enter", "f5", "insert", ...), and every other key as
// the character it types without modifiers in the foreground window's
// keyboard layout (letters in lower case), or "vk_<n>" when it types none.
Key key_from_virtual_key(unsigned virtual_key);

// The global key listener on Windows: a low-level keyboard hook on a thread of
// its own that runs a message loop. The handler sees every key press and
// release of the user (and of other programs' synthesized input, not of this
// program's own) on that thread and decides whether the event is taken from
// the other applications. It must return quickly (the system gives up on a
// hook that takes too long); slow work goes to the posted callbacks.
class KeyboardHook {
public:
    // Returns true to keep the event from every other application.
    using Handler = std::function<bool(const Key& key, bool down)>;

    KeyboardHook(std::string thread_name, Handler handler);
    ~KeyboardHook();
    KeyboardHook(const KeyboardHook&) = delete;
    KeyboardHook& operator=(const KeyboardHook&) = delete;

    // Starts the thread and returns once the hook is in place. Throws
    // tessivo::Error when the system refuses the hook.
    void start();
    // Ends the loop, removes the hook and joins the thread. Idempotent.
    void stop();
    // Runs `work` on the hook's thread after the current event has been
    // decided (from the handler: the callbacks it triggers).
    void post(std::function<void()> work);

private:
    void _run();

    std::string _thread_name;
    Handler _handler;
    std::thread _thread;
    std::mutex _mutex;
    std::condition_variable _ready_cv;
    bool _ready = false;
    std::string _failure;
    unsigned long _thread_id = 0;
};

} // namespace tessivo::platform::windows
