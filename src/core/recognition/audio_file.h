#pragma once

#include <filesystem>
#include <span>
#include <vector>

namespace tessivo::recognition {

// The rate every recording is recognised at.
inline constexpr int SAMPLE_RATE = 16000;

// Reads a WAV, FLAC or OGG file (anything libsndfile decodes) at any rate and
// channel count and returns it as 16 kHz mono float32 (channels averaged,
// resampled with libsoxr). Throws tessivo::Error naming the file when it
// cannot be read.
std::vector<float> read_audio_file(const std::filesystem::path& path);

// Resamples mono float32 audio (high quality). Same rate: a copy.
std::vector<float> resample(std::span<const float> audio, int from_rate, int to_rate);

} // namespace tessivo::recognition
