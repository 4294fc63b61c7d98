/*
 * Adapts the amplitude queue to the callable the display polls: true with `item` filled, or false
 * with `item` untouched when nothing is waiting.
 */
#include "ui/amplitude_source.h"

namespace tessivo::ui {

static_assert(std::tuple_size_v<audio::BandLevels> == N_BARS, "one band level per bar");

AmplitudePoll amplitude_poll(audio::AmplitudeQueue& queue) {
    return [q = &queue](AmplitudeItem& item) {
        auto frame = q->try_pop();
        if (!frame) {
            return false;
        }
        item.end = frame->end_marker;
        item.bands = frame->levels;
        return true;
    };
}

} // namespace tessivo::ui
