#include "platform/push_to_talk.h"

#include <algorithm>

namespace tessivo::platform {

PushToTalkState::PushToTalkState(std::set<Key> keys, Callback on_press, Callback on_release)
    : keys_(std::move(keys)), on_press_(std::move(on_press)), on_release_(std::move(on_release)) {}

void PushToTalkState::key_down(const Key& key) {
    keys_down_.insert(_normalize_key(key));
    bool all_held = std::includes(keys_down_.begin(), keys_down_.end(), keys_.begin(), keys_.end());
    if (all_held && !active_) {
        active_ = true;
        if (on_press_)
            on_press_();
    }
}

void PushToTalkState::key_up(const Key& key) {
    Key folded = _normalize_key(key);
    keys_down_.erase(folded);
    if (active_ && keys_.contains(folded)) {
        active_ = false;
        if (on_release_)
            on_release_();
    }
}

} // namespace tessivo::platform
