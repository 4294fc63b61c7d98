#include "core/pipeline/message_queue.h"

namespace tessivo::pipeline {

void MessageQueue::post(Message m) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(m));
}

std::optional<Message> MessageQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
        return std::nullopt;
    }
    Message m = std::move(items_.front());
    items_.pop_front();
    return m;
}

} // namespace tessivo::pipeline
