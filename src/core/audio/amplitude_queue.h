#pragma once

#include "core/audio/spectrum_bands.h"

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace tessivo::audio {

// One element of the amplitude queue: the band levels of one captured block,
// or the end marker that `Recorder::stop` puts there.
struct AmplitudeFrame {
    BandLevels levels{};
    bool end_marker = false;
};

// Unbounded thread-safe FIFO from the capture thread to the spectrum display.
// Writers never wait for the reader; the reader polls without blocking.
class AmplitudeQueue {
public:
    void put(const BandLevels& levels);
    void put_end_marker();

    // The oldest element, or nothing when the queue is empty.
    std::optional<AmplitudeFrame> try_pop();
    // Every waiting element, oldest first.
    std::vector<AmplitudeFrame> drain();
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex _mutex;
    std::deque<AmplitudeFrame> _items;
};

} // namespace tessivo::audio
