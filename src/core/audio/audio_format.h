#pragma once

#include <cstddef>

namespace tessivo::audio {

// Capture format: 16 kHz mono float32, read in blocks of 1024 samples (64 ms).
constexpr int SAMPLE_RATE = 16000;
constexpr int CHANNELS = 1;
constexpr const char* DTYPE = "float32";
constexpr std::size_t CHUNK_SIZE = 1024;

// Recordings shorter than this are discarded; capture ends by itself after the maximum.
constexpr double MIN_DURATION_S = 0.3;
constexpr double MAX_DURATION_S = 120.0;

// Spectrum bands shown while recording: logarithmic from F_MIN to F_MAX.
constexpr std::size_t N_BARS = 30;
constexpr double F_MIN = 80.0;
constexpr double F_MAX = 8000.0;

} // namespace tessivo::audio
