#pragma once

#include "core/audio/audio_format.h"

#include <array>
#include <memory>
#include <span>

namespace tessivo::audio {

// Band levels of one block: raw (unnormalised) mean FFT magnitudes.
using BandLevels = std::array<float, N_BARS>;

// FFT bins lo <= b < hi of one band.
struct BandRange {
    int lo = 0;
    int hi = 0;
    bool operator==(const BandRange&) const = default;
};

// Band edges k = 0..N_BARS at F_MIN * (F_MAX / F_MIN)^(k / N_BARS), each rounded to the
// nearest FFT bin and clamped to 1..CHUNK_SIZE/2; every band is at least one bin wide.
std::array<BandRange, N_BARS> compute_band_bins();

// Symmetric Hann window of CHUNK_SIZE points: w[n] = 0.5 - 0.5 cos(2 pi n / (N - 1)).
const std::array<float, CHUNK_SIZE>& hann_window();

// Turns blocks of CHUNK_SIZE samples into N_BARS band levels: Hann window, unscaled
// real FFT, mean magnitude per band. Holds scratch buffers, so one thread at a time.
class SpectrumBands {
public:
    SpectrumBands();
    ~SpectrumBands();
    SpectrumBands(const SpectrumBands&) = delete;
    SpectrumBands& operator=(const SpectrumBands&) = delete;

    // Levels of the first CHUNK_SIZE samples of `block` (throws when it is shorter).
    BandLevels compute(std::span<const float> block);

    const std::array<BandRange, N_BARS>& bins() const { return _bins; }

private:
    struct Fft;
    std::unique_ptr<Fft> _fft;
    std::array<BandRange, N_BARS> _bins;
};

} // namespace tessivo::audio
