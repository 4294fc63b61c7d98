// Band levels of one capture block, the work the capture thread does every
// 64 ms. "block_period_fraction" is the time per block as a share of the
// block period (printed with SI prefixes: 300u = 0.0003); it should stay well
// under 0.01.
#include "core/audio/spectrum_bands.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

void BM_SpectrumBands(benchmark::State& state) {
    using namespace tessivo::audio;
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> block(CHUNK_SIZE);
    for (auto& s : block) {
        s = noise(rng);
    }
    SpectrumBands bands;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        BandLevels levels = bands.compute(block);
        benchmark::DoNotOptimize(levels);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    const double block_period_s = static_cast<double>(CHUNK_SIZE) / SAMPLE_RATE;
    state.counters["block_period_fraction"] =
        elapsed.count() / static_cast<double>(state.iterations()) / block_period_s;
}
BENCHMARK(BM_SpectrumBands);

} // namespace

BENCHMARK_MAIN();
