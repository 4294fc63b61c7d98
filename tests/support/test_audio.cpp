/*
 * Makes and edits audio for the tests as vectors of float samples: synthetic speech, seeded noise,
 * joined and mixed signals, and files written through libsndfile. Samples count as 16 kHz mono
 * until write_audio() resamples them and repeats them for each channel. Speech passes through a
 * temporary WAV file and the program's own reader. A last function finds the test model's folder
 * through an environment variable.
 */
#include "support/test_audio.h"

#include "core/recognition/audio_file.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace tessivo::test {

std::vector<float> espeak(const std::string& text, const std::string& voice) {
    TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    const auto r = run_process({"espeak-ng", "-v", voice, "-w", wav.string(), text});
    if (r.exit_status != 0) {
        throw std::runtime_error("espeak-ng failed: " + r.err);
    }
    return recognition::read_audio_file(wav);
}

std::vector<float> white_noise(std::size_t samples, float rms, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // With a mean of zero the standard deviation equals the RMS level.
    std::normal_distribution<float> dist(0.0f, rms);
    std::vector<float> out(samples);
    for (auto& s : out) {
        s = dist(rng);
    }
    return out;
}

std::vector<float> concat(const std::vector<std::vector<float>>& parts) {
    std::vector<float> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

void add_into(std::vector<float>& target, const std::vector<float>& other) {
    // Stops at the shorter of the two: `target` keeps its length, and samples of `other` beyond it
    // are dropped.
    for (std::size_t i = 0; i < std::min(target.size(), other.size()); ++i) {
        target[i] += other[i];
    }
}

std::pair<std::size_t, std::size_t> active_range(const std::vector<float>& audio, float fraction) {
    float peak = 0.0f;
    for (float s : audio) {
        peak = std::max(peak, std::abs(s));
    }
    const float limit = peak * fraction;
    std::size_t first = 0, last = 0;
    bool found = false;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        if (std::abs(audio[i]) > limit) {
            if (!found) {
                first = i;
                found = true;
            }
            last = i;
        }
    }
    // The second value is one past the last loud sample. For {0, 0.5, 1, 0} and a fraction of 0.02
    // the limit is 0.02, samples 1 and 2 exceed it, and the result is {1, 3}.
    return {first, last + 1};
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& mono16k) {
    write_audio(path, mono16k, 16000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

void write_audio(const std::filesystem::path& path, const std::vector<float>& mono16k, int rate, int channels,
                 int format) {
    const auto resampled = recognition::resample(mono16k, 16000, rate);
    std::vector<float> frames;
    for (float s : resampled) {
        // libsndfile expects interleaved channels: with two of them, the samples a, b become a, a,
        // b, b.
        frames.insert(frames.end(), static_cast<std::size_t>(channels), s);
    }
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) {
        // A failed open leaves no handle to ask, and sf_strerror takes null for that case.
        throw std::runtime_error("cannot write " + path.string() + ": " + sf_strerror(nullptr));
    }
    // The count is in frames, not single values, hence the size of `resampled` and not of
    // `frames`.
    sf_writef_float(f, frames.data(), static_cast<sf_count_t>(resampled.size()));
    sf_close(f);
}

} // namespace tessivo::test

#include "support/test_models.h"

namespace tessivo::test {

std::filesystem::path model_dir() {
    const char* root = std::getenv("TESSIVO_TEST_MODELS");
    if (root == nullptr) {
        throw std::runtime_error("TESSIVO_TEST_MODELS is not set");
    }
    return std::filesystem::path(root) / "f2-f16-v2txt-80mel-d64h4" / "model";
}

} // namespace tessivo::test
