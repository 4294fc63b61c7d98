#pragma once

#include "platform/hotkey_notation.h"

#include <functional>
#include <set>

namespace tessivo::platform {

// The push-to-talk state machine shared by every system: the combination set,
// the keys held now and the active flag. Fed by the key listener's event thread
// only (not thread-safe); the owning hotkey listener keeps one per start.
class PushToTalkState {
public:
    using Callback = std::function<void()>;

    // `on_release` may be empty (no release callback).
    PushToTalkState(std::set<Key> keys, Callback on_press, Callback on_release);

    // A key went down: fold it and add it to the held set; call on_press when the
    // whole combination is held and the state is not active yet.
    void key_down(const Key& key);
    // A key went up: fold it and remove it from the held set; when active and the
    // key belongs to the combination, clear active and call on_release.
    void key_up(const Key& key);

    const std::set<Key>& keys() const { return _keys; }
    const std::set<Key>& keys_down() const { return _keys_down; }
    bool active() const { return _active; }

private:
    std::set<Key> _keys;
    std::set<Key> _keys_down;
    bool _active = false;
    Callback _on_press;
    Callback _on_release;
};

} // namespace tessivo::platform
