#pragma once

namespace tessivo {

// The dictation state the pipeline reports and the widget shows. Values are
// only compared, never stored or shown as numbers.
enum class State { idle, recording, transcribing, cleaning, done, failure };

} // namespace tessivo
