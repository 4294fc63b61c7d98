#pragma once

#include <optional>
#include <span>
#include <string>

namespace tessivo {

// What the dictation pipeline needs of a speech recogniser; Transcriber is
// the real one, tests substitute their own.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    // Loads the model if it is not loaded yet; blocks for the whole load.
    virtual void load() = 0;
    // The model is loaded.
    virtual bool ready() const = 0;
    // Text of 16 kHz mono float32 samples (possibly empty). `language`:
    // a language code, or nullopt to detect it; `task`: "transcribe" or
    // "translate". Loads the model first if needed.
    virtual std::string transcribe(std::span<const float> samples,
                                   const std::optional<std::string>& language = std::string("en"),
                                   const std::string& task = "transcribe") = 0;
};

} // namespace tessivo
