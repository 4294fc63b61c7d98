/*
 * Guards a deque with one mutex: post appends at the back, and try_pop moves the front message
 * out.
 */
#include "core/pipeline/message_queue.h"

namespace tessivo::pipeline {

void MessageQueue::post(Message m) {
    std::lock_guard lock(_mutex);
    _items.push_back(std::move(m));
}

std::optional<Message> MessageQueue::try_pop() {
    std::lock_guard lock(_mutex);
    if (_items.empty()) {
        return std::nullopt;
    }
    Message m = std::move(_items.front());
    _items.pop_front();
    return m;
}

} // namespace tessivo::pipeline
