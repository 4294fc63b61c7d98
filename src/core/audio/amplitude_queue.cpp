/*
 * Passes band levels between threads through one mutex-guarded deque, where an end marker queues
 * behind the levels put before it and so reaches the reader after them.
 */
#include "core/audio/amplitude_queue.h"

#include <iterator>

namespace tessivo::audio {

void AmplitudeQueue::put(const BandLevels& levels) {
    std::lock_guard lock(_mutex);
    _items.push_back({levels, false});
}

void AmplitudeQueue::put_end_marker() {
    std::lock_guard lock(_mutex);
    _items.push_back({{}, true});
}

std::optional<AmplitudeFrame> AmplitudeQueue::try_pop() {
    std::lock_guard lock(_mutex);
    if (_items.empty()) {
        return std::nullopt;
    }
    AmplitudeFrame front = _items.front();
    _items.pop_front();
    return front;
}

std::vector<AmplitudeFrame> AmplitudeQueue::drain() {
    std::deque<AmplitudeFrame> taken;
    {
        // Only the swap needs the lock; building the vector afterwards does not hold up writers.
        std::lock_guard lock(_mutex);
        taken.swap(_items);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

void AmplitudeQueue::clear() {
    std::lock_guard lock(_mutex);
    _items.clear();
}

std::size_t AmplitudeQueue::size() const {
    std::lock_guard lock(_mutex);
    return _items.size();
}

} // namespace tessivo::audio
