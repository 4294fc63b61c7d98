#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tessivo::test {

// espeak-ng speech of `text` as 16 kHz mono float32 (written to a WAV and read
// back through the program's own audio reader).
std::vector<float> espeak(const std::string& text, const std::string& voice = "en-us");

// Gaussian white noise with the given RMS level (deterministic for a seed).
std::vector<float> white_noise(std::size_t samples, float rms, std::uint32_t seed = 1);

std::vector<float> concat(const std::vector<std::vector<float>>& parts);
void add_into(std::vector<float>& target, const std::vector<float>& other); // sample-wise sum

// First and last sample whose magnitude exceeds `fraction` of the peak.
std::pair<std::size_t, std::size_t> active_range(const std::vector<float>& audio, float fraction = 0.02f);

// Writes 16 kHz mono 16-bit PCM WAV.
void write_wav(const std::filesystem::path& path, const std::vector<float>& mono16k);

// Writes the 16 kHz mono audio resampled to `rate` with `channels` identical
// channels, in a libsndfile format (SF_FORMAT_WAV | SF_FORMAT_PCM_16, ...).
void write_audio(const std::filesystem::path& path, const std::vector<float>& mono16k, int rate, int channels,
                 int format);

} // namespace tessivo::test
