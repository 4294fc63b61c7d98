#include "core/recognition/audio_file.h"

#include "core/errors.h"

#include <fmt/format.h>
#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <memory>

namespace tessivo::recognition {

namespace {

struct SndfileClose {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

} // namespace

std::vector<float> resample(std::span<const float> audio, int from_rate, int to_rate) {
    if (from_rate <= 0 || to_rate <= 0) {
        throw Error(fmt::format("invalid sample rates {} -> {}", from_rate, to_rate));
    }
    if (from_rate == to_rate || audio.empty()) {
        return {audio.begin(), audio.end()};
    }
    const double ratio = static_cast<double>(to_rate) / from_rate;
    std::vector<float> out(static_cast<std::size_t>(std::ceil(audio.size() * ratio)) + 16);
    std::size_t done = 0;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = soxr_oneshot(from_rate, to_rate, 1, audio.data(), audio.size(), nullptr, out.data(), out.size(),
                                    &done, &io, &quality, nullptr);
    if (err != nullptr) {
        throw Error(fmt::format("resampling {} Hz -> {} Hz failed: {}", from_rate, to_rate, err));
    }
    out.resize(done);
    return out;
}

std::vector<float> read_audio_file(const std::filesystem::path& path) {
    SF_INFO info{};
    std::unique_ptr<SNDFILE, SndfileClose> file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        throw Error(fmt::format("cannot read audio file {}: {}", path.string(), sf_strerror(nullptr)));
    }
    if (info.channels <= 0 || info.samplerate <= 0) {
        throw Error(fmt::format("cannot read audio file {}: no audio channels", path.string()));
    }
    const auto channels = static_cast<std::size_t>(info.channels);
    std::vector<float> mono;
    if (info.frames > 0) {
        mono.reserve(static_cast<std::size_t>(info.frames));
    }
    std::vector<float> block(4096 * channels);
    for (;;) {
        const sf_count_t got = sf_readf_float(file.get(), block.data(), 4096);
        if (got <= 0) {
            break;
        }
        for (sf_count_t f = 0; f < got; ++f) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < channels; ++c) {
                sum += block[static_cast<std::size_t>(f) * channels + c];
            }
            mono.push_back(sum / static_cast<float>(channels));
        }
    }
    if (sf_error(file.get()) != SF_ERR_NO_ERROR) {
        throw Error(fmt::format("cannot decode audio file {}: {}", path.string(), sf_strerror(file.get())));
    }
    return resample(mono, info.samplerate, SAMPLE_RATE);
}

} // namespace tessivo::recognition
