/*
 * Checks how one block of samples becomes the levels of the display bands: Hann window, Fourier
 * transform, then the mean magnitude over each band's bins. The bin ranges and the window are
 * tested on their own first, because the later tests take both from the code under test. Pure
 * tones then show that energy lands in the right band at the right height, and noise is compared
 * with a slow transform computed here.
 */
#include "core/audio/spectrum_bands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace tessivo::audio {
namespace {

// For a whole `bin` the sine completes that many cycles in the block, so it sits exactly on one
// bin; bin 64 repeats every 16 samples.
std::vector<float> bin_sine(double bin, double amplitude) {
    std::vector<float> block(CHUNK_SIZE);
    for (std::size_t n = 0; n < CHUNK_SIZE; ++n) {
        block[n] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * bin * static_cast<double>(n) /
                                                           static_cast<double>(CHUNK_SIZE)));
    }
    return block;
}

// On a tie the lowest band wins, so an all-zero result gives 0.
std::size_t loudest(const BandLevels& levels) {
    return static_cast<std::size_t>(std::max_element(levels.begin(), levels.end()) - levels.begin());
}

TEST(SpectrumBands, BinRangesFollowTheLogarithmicEdges) {
    // The ranges are half-open and each starts where the one before ends, so bins 5 to 511 are
    // each counted once.
    const std::array<BandRange, N_BARS> expected{{
        {5, 6},     {6, 7},     {7, 8},     {8, 9},     {9, 11},    {11, 13},   {13, 15},   {15, 17},
        {17, 20},   {20, 24},   {24, 28},   {28, 32},   {32, 38},   {38, 44},   {44, 51},   {51, 60},
        {60, 70},   {70, 81},   {81, 95},   {95, 110},  {110, 129}, {129, 150}, {150, 175}, {175, 204},
        {204, 238}, {238, 277}, {277, 323}, {323, 377}, {377, 439}, {439, 512},
    }};
    EXPECT_EQ(compute_band_bins(), expected);
    EXPECT_EQ(SpectrumBands().bins(), expected);
}

TEST(SpectrumBands, WindowIsSymmetricHannOfTheBlockLength) {
    const auto& w = hann_window();
    EXPECT_FLOAT_EQ(w.front(), 0.0f);
    EXPECT_FLOAT_EQ(w.back(), 0.0f);
    for (std::size_t n = 0; n < CHUNK_SIZE / 2; ++n) {
        ASSERT_NEAR(w[n], w[CHUNK_SIZE - 1 - n], 1e-6) << "n=" << n;
    }
    // The length is even, so the window's top falls between samples 511 and 512, and this one
    // stays just below 1.
    EXPECT_NEAR(w[CHUNK_SIZE / 2], 1.0f, 1e-5);
}

// A full-scale sine on bin 64 (1 kHz): the unscaled, Hann-windowed spectrum has
// 256 there and 128 on each neighbour, so band 16 (bins 60..69) averages 51.2.
TEST(SpectrumBands, FullScaleOneKilohertzReadsFiftyOneInBandSixteen) {
    SpectrumBands bands;
    const BandLevels levels = bands.compute(bin_sine(64.0, 1.0));
    EXPECT_EQ(loudest(levels), 16u);
    EXPECT_NEAR(levels[16], 51.2f, 0.05f);
    EXPECT_NEAR(levels[15], 0.0f, 0.01f);
    EXPECT_NEAR(levels[17], 0.0f, 0.01f);
}

TEST(SpectrumBands, ToneInTheMiddleOfEachBandLandsInThatBand) {
    SpectrumBands bands;
    for (std::size_t k = 0; k < N_BARS; ++k) {
        const auto [lo, hi] = bands.bins()[k];
        // `hi` is exclusive: {60, 70} gives (60 + 69) / 2 = 64, and the one-bin band {5, 6} gives
        // 5.
        const int centre = (lo + hi - 1) / 2;
        EXPECT_EQ(loudest(bands.compute(bin_sine(centre, 0.5))), k) << "tone on bin " << centre;
    }
}

// Arbitrary input against a direct DFT of the windowed block.
TEST(SpectrumBands, MatchesADirectFourierTransform) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.2);
    std::vector<float> block(CHUNK_SIZE + 100); // samples past the first block are ignored
    for (auto& s : block) {
        s = static_cast<float>(noise(rng));
    }
    const auto& w = hann_window();
    std::vector<double> magnitude(CHUNK_SIZE / 2 + 1);
    for (std::size_t b = 0; b < magnitude.size(); ++b) {
        std::complex<double> sum;
        for (std::size_t n = 0; n < CHUNK_SIZE; ++n) {
            // A phase repeats after a whole turn, so reducing b * n first changes nothing but
            // keeps the angle small and precise.
            const double phase =
                -2.0 * std::numbers::pi * static_cast<double>(b * n % CHUNK_SIZE) / static_cast<double>(CHUNK_SIZE);
            sum += static_cast<double>(block[n]) * w[n] * std::polar(1.0, phase);
        }
        magnitude[b] = std::abs(sum);
    }
    SpectrumBands bands;
    const BandLevels levels = bands.compute(block);
    for (std::size_t k = 0; k < N_BARS; ++k) {
        const auto [lo, hi] = bands.bins()[k];
        double mean = 0.0;
        for (int b = lo; b < hi; ++b) {
            mean += magnitude[static_cast<std::size_t>(b)];
        }
        // Magnitudes are averaged, not their squares, so this must stay in step with how compute
        // forms a level.
        mean /= hi - lo;
        EXPECT_NEAR(levels[k], mean, 1e-3 * mean + 1e-4) << "band " << k;
    }
}

TEST(SpectrumBands, RefusesAShortBlock) {
    SpectrumBands bands;
    std::vector<float> block(CHUNK_SIZE - 1);
    EXPECT_THROW(bands.compute(block), std::invalid_argument);
}

} // namespace
} // namespace tessivo::audio
