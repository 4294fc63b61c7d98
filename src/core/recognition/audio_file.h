#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace tessivo::recognition {

// The rate every recording is recognised at.
inline constexpr int SAMPLE_RATE = 16000;

// Sample rates an audio file may declare; anything outside is a broken or
// hostile header (a "1 Hz" file would be resampled into days of audio).
inline constexpr int MIN_FILE_SAMPLE_RATE = 1000;
inline constexpr int MAX_FILE_SAMPLE_RATE = 384000;

// How much of an audio file is read.
struct AudioLimits {
    // Audio past this many seconds is skipped (and reported as skipped).
    double max_seconds = 2.0 * 3600.0;
    // Larger files are refused unread.
    std::uint64_t max_file_bytes = std::uint64_t{4} << 30;
};

// A decoded file: 16 kHz mono samples and how much was left out.
struct AudioFileContent {
    std::vector<float> samples;
    double seconds_in_file = 0.0; // as the file's frames say
    double seconds_skipped = 0.0; // beyond AudioLimits::max_seconds
};

// Reads a WAV, FLAC or OGG file (anything libsndfile decodes) at any rate
// from MIN_FILE_SAMPLE_RATE to MAX_FILE_SAMPLE_RATE and any channel count and
// returns it as 16 kHz mono float32 (channels averaged, resampled with
// libsoxr). Only regular files are read; a FIFO or device is refused without
// waiting on it. Throws tessivo::Error naming the file when it cannot be read.
AudioFileContent load_audio_file(const std::filesystem::path& path, const AudioLimits& limits);

// The same with the default limits, only the samples.
std::vector<float> read_audio_file(const std::filesystem::path& path);

// Resamples mono float32 audio (high quality). Same rate: a copy.
std::vector<float> resample(std::span<const float> audio, int from_rate, int to_rate);

} // namespace tessivo::recognition
