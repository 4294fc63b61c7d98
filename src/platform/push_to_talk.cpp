/*
 * Turns key presses and releases into one callback pair per hold of the combination, folding keys
 * with normalize_key() on both paths so they match.
 */
#include "platform/push_to_talk.h"

#include <algorithm>

namespace tessivo::platform {

PushToTalkState::PushToTalkState(std::set<Key> keys, Callback on_press, Callback on_release)
    : _keys(std::move(keys)), _on_press(std::move(on_press)), _on_release(std::move(on_release)) {}

void PushToTalkState::key_down(const Key& key) {
    _keys_down.insert(normalize_key(key));
    // Extra held keys do not matter, and _active stops further presses from firing on_press again.
    bool all_held = std::includes(_keys_down.begin(), _keys_down.end(), _keys.begin(), _keys.end());
    if (all_held && !_active) {
        _active = true;
        if (_on_press)
            _on_press();
    }
}

void PushToTalkState::key_up(const Key& key) {
    Key folded = normalize_key(key);
    _keys_down.erase(folded);
    if (_active && _keys.contains(folded)) {
        _active = false;
        if (_on_release)
            _on_release();
    }
}

} // namespace tessivo::platform
