/*
 * Turns a block of samples into one level per band. Band edges are computed once, when a
 * SpectrumBands is built; each compute call then windows the block, transforms it and averages the
 * bin magnitudes between those edges. The window table is shared by all instances, while the FFT
 * state and scratch arrays belong to one instance and are overwritten by each call.
 */
#include "core/audio/spectrum_bands.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace tessivo::audio {

namespace {

constexpr int HALF = static_cast<int>(CHUNK_SIZE / 2);

// The lower clamp keeps bin 0, the constant part of the signal, out of the bands.
int edge_bin(std::size_t k) {
    const double bin_width = static_cast<double>(SAMPLE_RATE) / static_cast<double>(CHUNK_SIZE);
    const double edge = F_MIN * std::pow(F_MAX / F_MIN, static_cast<double>(k) / static_cast<double>(N_BARS));
    return std::clamp(static_cast<int>(std::lround(edge / bin_width)), 1, HALF);
}

} // namespace

std::array<BandRange, N_BARS> compute_band_bins() {
    std::array<BandRange, N_BARS> bins{};
    for (std::size_t k = 0; k < N_BARS; ++k) {
        const int lo = edge_bin(k);
        // Two edges may round to the same bin: 2.1 and 2.4 both give 2, and the band becomes {2,
        // 3}. At the top, lo = HALF gives hi = HALF + 1, still within the CHUNK_SIZE / 2 + 1 bins.
        bins[k] = {lo, std::max(lo + 1, edge_bin(k + 1))};
    }
    return bins;
}

const std::array<float, CHUNK_SIZE>& hann_window() {
    static const std::array<float, CHUNK_SIZE> window = [] {
        std::array<float, CHUNK_SIZE> w{};
        const double denom = static_cast<double>(CHUNK_SIZE - 1);
        for (std::size_t n = 0; n < CHUNK_SIZE; ++n) {
            w[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) / denom));
        }
        return w;
    }();
    return window;
}

struct SpectrumBands::Fft {
    kiss_fftr_cfg cfg = kiss_fftr_alloc(static_cast<int>(CHUNK_SIZE), 0, nullptr, nullptr);
    std::array<kiss_fft_scalar, CHUNK_SIZE> windowed{};
    std::array<kiss_fft_cpx, CHUNK_SIZE / 2 + 1> spectrum{};
    std::array<float, CHUNK_SIZE / 2 + 1> magnitude{};

    Fft() {
        if (cfg == nullptr) {
            throw std::runtime_error("Cannot set up the FFT for the spectrum bands");
        }
    }
    ~Fft() { kiss_fftr_free(cfg); }
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;
};

SpectrumBands::SpectrumBands() : _fft(std::make_unique<Fft>()), _bins(compute_band_bins()) {}

// Defined here because unique_ptr can only delete Fft where the type is complete.
SpectrumBands::~SpectrumBands() = default;

BandLevels SpectrumBands::compute(std::span<const float> block) {
    if (block.size() < CHUNK_SIZE) {
        throw std::invalid_argument("Spectrum bands need a block of " + std::to_string(CHUNK_SIZE) + " samples, got " +
                                    std::to_string(block.size()));
    }
    Fft& f = *_fft;
    const auto& window = hann_window();
    for (std::size_t n = 0; n < CHUNK_SIZE; ++n) {
        f.windowed[n] = block[n] * window[n];
    }
    kiss_fftr(f.cfg, f.windowed.data(), f.spectrum.data());
    for (std::size_t b = 0; b < f.spectrum.size(); ++b) {
        f.magnitude[b] = std::hypot(f.spectrum[b].r, f.spectrum[b].i);
    }
    BandLevels levels{};
    for (std::size_t k = 0; k < N_BARS; ++k) {
        const auto [lo, hi] = _bins[k];
        float sum = 0.0f;
        for (int b = lo; b < hi; ++b) {
            sum += f.magnitude[static_cast<std::size_t>(b)];
        }
        // compute_band_bins keeps hi above lo, so this never divides by zero.
        levels[k] = sum / static_cast<float>(hi - lo);
    }
    return levels;
}

} // namespace tessivo::audio
