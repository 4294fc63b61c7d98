#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace tessivo::recognition {

// Samples per analysis frame of the voice-activity detector (32 ms at 16 kHz).
inline constexpr int VAD_FRAME_SAMPLES = 512;

// Segmentation rules applied to the per-frame speech probabilities. The
// defaults are those of the usual Whisper voice-activity filter.
struct VadOptions {
    float threshold = 0.5f;             // a frame at or above this starts or continues speech
    std::optional<float> neg_threshold; // below this a frame is silence (default: max(threshold - 0.15, 0.01))
    int min_speech_duration_ms = 0;     // shorter speeches are dropped
    double max_speech_duration_s = std::numeric_limits<double>::infinity();
    int min_silence_duration_ms = 2000; // a speech ends only after this much silence
    int speech_pad_ms = 400;            // kept on both sides of every speech
};

// A stretch of audio, in samples (end exclusive).
struct SpeechChunk {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool operator==(const SpeechChunk&) const = default;
};

// Speech probability in [0, 1] for each VAD_FRAME_SAMPLES frame of 16 kHz
// mono audio (the last frame zero-padded). The detector compares each frame's
// band energy (100-7000 Hz) with a noise floor tracked through the recording,
// and discounts frames whose spectrum is as flat as broadband noise; see
// vad.cpp for the thresholds.
std::vector<float> speech_probabilities(std::span<const float> audio);

// Speech regions from frame probabilities, without padding: the start is the
// first speech frame, the end the first frame of the silence that ended it.
std::vector<SpeechChunk> segment_speech(std::span<const float> frame_probs, std::int64_t audio_samples,
                                        const VadOptions& options = {});

// The regions without voiced sound (fewer than about 100 ms whose waveform
// repeats at a pitch period of 80-400 Hz) removed: breath, hiss, clicks; and
// those made of steady tones (energy in a few spectral lines): hum, melodies.
std::vector<SpeechChunk> drop_unvoiced(std::span<const float> audio, std::vector<SpeechChunk> speeches);

// Widens the regions by the speech padding (shared gaps split in half), clamped to the audio.
std::vector<SpeechChunk> pad_speech(std::vector<SpeechChunk> speeches, std::int64_t audio_samples,
                                    const VadOptions& options = {});

// The whole filter: probabilities, segmentation, unvoiced regions dropped, padding.
std::vector<SpeechChunk> get_speech_timestamps(std::span<const float> audio, const VadOptions& options = {});

// The concatenation of the chunks' audio (empty when there are none).
std::vector<float> collect_chunks(std::span<const float> audio, const std::vector<SpeechChunk>& chunks);

// Maps times in the concatenated speech back to times in the original audio.
class SpeechTimestampsMap {
public:
    SpeechTimestampsMap(const std::vector<SpeechChunk>& chunks, int sampling_rate);
    // Seconds in the original audio, rounded to 10 ms. An end time that falls
    // exactly on a chunk end stays in that chunk.
    double original_time(double time, bool is_end = false) const;
    std::size_t chunk_index(double time, bool is_end = false) const;

private:
    int _sampling_rate;
    std::vector<std::int64_t> _chunk_end_sample;
    std::vector<double> _total_silence_before;
};

} // namespace tessivo::recognition
