#pragma once

#include "core/recognition/vad.h"

#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tessivo::asr {
class WhisperRuntime;
}

namespace tessivo::recognition {

// Decoding options of one recognition. The defaults are the usual Whisper
// procedure's: beam search of 5 at temperature 0, falling back to sampling at
// higher temperatures when the text repeats itself (compression ratio) or is
// improbable (average log-probability), conditioned on the previous window.
struct TranscribeOptions {
    std::optional<std::string> language; // nullopt: detect (multilingual models)
    std::string task = "transcribe";     // or "translate" (English output)
    int beam_size = 5;
    int best_of = 5; // hypotheses sampled at temperatures above 0
    float patience = 1.0f;
    float length_penalty = 1.0f;
    float repetition_penalty = 1.0f;
    int no_repeat_ngram_size = 0;
    std::vector<float> temperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
    std::optional<float> compression_ratio_threshold = 2.4f;
    std::optional<float> log_prob_threshold = -1.0f;
    std::optional<float> no_speech_threshold = 0.6f;
    bool condition_on_previous_text = true;
    float prompt_reset_on_temperature = 0.5f;
    bool suppress_blank = true;
    std::vector<int> suppress_tokens = {-1}; // -1: the non-speech symbols
    bool without_timestamps = false;
    float max_initial_timestamp = 1.0f;
    bool vad_filter = false;
    VadOptions vad_options;
    // With vad_filter: decode these stretches instead of the detector's
    // (sorted, non-overlapping, in samples), e.g. another detector's regions.
    std::optional<std::vector<SpeechChunk>> speech_chunks;
    float language_detection_threshold = 0.5f;
    int language_detection_segments = 1;

    // Decodes each window once at temperature 0 and keeps what comes out.
    void disable_fallback();
};

struct Segment {
    int id = 0;
    int seek = 0;       // window start, in mel frames
    double start = 0.0; // seconds in the original audio, within [0, duration]
    double end = 0.0;
    std::string text;
    std::vector<int> tokens; // timestamp tokens included
    float avg_logprob = 0.0f;
    float compression_ratio = 0.0f;
    float no_speech_prob = 0.0f;
    float temperature = 0.0f;
};

struct TranscriptionTimings {
    double features = 0.0; // seconds
    double encode = 0.0;
    double decode = 0.0; // generation and language detection
    double total = 0.0;
};

struct Transcription {
    std::string language;
    float language_probability = 1.0f;
    double duration = 0.0;                                 // seconds of input
    double duration_after_vad = 0.0;                       // seconds actually decoded
    std::vector<std::pair<double, double>> speech_regions; // kept by the voice-activity filter (seconds)
    std::vector<Segment> segments;
    std::string text; // segment texts trimmed and joined with one space
    int windows = 0;  // 30-second windows decoded
    TranscriptionTimings timings;
};

// (windows decoded so far, windows expected in all): the expectation can grow
// when a window ends early and the next one starts inside it.
using WindowProgress = std::function<void(int done, int total)>;

// Recognises 16 kHz mono audio with a loaded model. Throws tessivo::Error on
// invalid options (unknown language or task) and the runtime's errors;
// asr::GenerationCancelled when `cancel` was raised.
Transcription transcribe_audio(const asr::WhisperRuntime& model, std::span<const float> audio,
                               const TranscribeOptions& options = {}, const WindowProgress& progress = {},
                               const std::atomic<bool>* cancel = nullptr);

// Ratio of the UTF-8 text's length to its zlib-compressed length (level 6).
float compression_ratio(const std::string& text);

} // namespace tessivo::recognition
