#pragma once

#include "core/audio/amplitude_queue.h"
#include "ui/components/waveform_model.h"

namespace tessivo::ui {

// The spectrum display's view of the recorder's amplitude queue: each call
// takes one element without waiting. The queue must outlive the display.
AmplitudePoll amplitude_poll(audio::AmplitudeQueue& queue);

} // namespace tessivo::ui
