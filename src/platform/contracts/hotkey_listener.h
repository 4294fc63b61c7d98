#pragma once

#include <functional>
#include <string>

namespace tessivo::platform {

// Toggle: a press starts a dictation and the next press ends it.
// Push-to-talk: the dictation lasts while the combination is held.
enum class HotkeyMode { toggle, push_to_talk };

// One system-wide hotkey in toggle or push-to-talk mode, fixed at construction.
// register_hotkey/start/stop are called from the GUI thread; the callbacks run on
// the listener's own background thread. Used once: started at most once, and a
// stopped listener is discarded by its owner (the application controller).
class HotkeyListener {
public:
    using Callback = std::function<void()>;

    // Called on the listener's thread when the hotkey turns out not to work
    // after start() returned (a desktop that binds it refused it), with the
    // words for the user. Empty: nobody is told.
    std::function<void(const std::string&)> on_failure;

    virtual ~HotkeyListener() = default;

    // Stores the hotkey string and the callbacks; validates and starts nothing.
    // An empty `on_release` means none. A second call replaces the values.
    virtual void register_hotkey(const std::string& hotkey, Callback on_press, Callback on_release = {}) = 0;
    // Starts listening. Throws when the listener cannot be set up (for example
    // when another program already holds the combination).
    virtual void start() = 0;
    // Stops listening and releases what start took. Safe to call when not started.
    virtual void stop() = 0;
    // What the user should know about the hotkey in words, or "" when it simply
    // works: the desktop refused it or bound another combination, or it reaches
    // only some applications (and how to bind the control commands instead).
    // Any thread.
    virtual std::string notice() const { return {}; }
    // Whether start() itself tells if the hotkey can be used (an X11 grab fails
    // at once when another program holds the combination), so that a trial
    // start checks a hotkey. False where the desktop binds the shortcut and
    // may ask the user first: a trial would put a dialog in front of them.
    virtual bool start_checks_hotkey() const { return true; }
};

} // namespace tessivo::platform
