#include "core/audio/amplitude_queue.h"

#include <iterator>

namespace tessivo::audio {

void AmplitudeQueue::put(const BandLevels& levels) {
    std::lock_guard lock(mutex_);
    items_.push_back({levels, false});
}

void AmplitudeQueue::put_end_marker() {
    std::lock_guard lock(mutex_);
    items_.push_back({{}, true});
}

std::optional<AmplitudeFrame> AmplitudeQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) {
        return std::nullopt;
    }
    AmplitudeFrame front = items_.front();
    items_.pop_front();
    return front;
}

std::vector<AmplitudeFrame> AmplitudeQueue::drain() {
    std::deque<AmplitudeFrame> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(items_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void AmplitudeQueue::clear() {
    std::lock_guard lock(mutex_);
    items_.clear();
}

std::size_t AmplitudeQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

} // namespace tessivo::audio
