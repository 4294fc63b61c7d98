#include "core/recognition/vad.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>

namespace tessivo::recognition {

namespace {

constexpr int SAMPLE_RATE_HZ = 16000;

// Frequency band whose energy counts as voice (Hz). Mains hum below and the
// top octave are left out.
constexpr double BAND_LOW_HZ = 100.0;
constexpr double BAND_HIGH_HZ = 7000.0;

// Frames quieter than this (band mean square in dB re full scale) are never speech.
constexpr double ABSOLUTE_SILENCE_DB = -60.0;
// The noise floor follows drops at once and rises at most this fast, so a
// pause between words pulls it down and a long speech cannot lift it much.
constexpr double NOISE_FLOOR_RISE_DB_PER_S = 4.0;
// Limits of the noise floor: never below the silence gate (digital silence
// would otherwise make any hiss look loud), never above a level that plain
// speech reaches (a recording without any pause still has a sane floor).
constexpr double NOISE_FLOOR_MIN_DB = ABSOLUTE_SILENCE_DB;
constexpr double NOISE_FLOOR_MAX_DB = -35.0;
// Signal-to-floor ratio at which a frame is speech with probability 0.5, and
// the width of the logistic step around it.
constexpr double SNR_MID_DB = 9.0;
constexpr double SNR_SLOPE_DB = 2.0;
// Spectral flatness (geometric / arithmetic mean of the band's power
// spectrum): a Hann-windowed periodogram of white noise gives about 0.56,
// voiced speech 0.01-0.1, fricatives around 0.3. Frames flatter than
// FLATNESS_SPEECH are scaled down linearly, to NOISE_WEIGHT at FLATNESS_NOISE,
// which keeps broadband noise below the silence threshold whatever its level.
constexpr double FLATNESS_SPEECH = 0.30;
constexpr double FLATNESS_NOISE = 0.50;
constexpr double NOISE_WEIGHT = 0.2;

// Voicing: speech has voiced sounds, whose waveform repeats at the pitch
// period (2.5-12.5 ms, 80-400 Hz). A frame is voiced when its normalised
// autocorrelation peaks at or above VOICED_CORRELATION at such a lag (voiced
// speech 0.6-0.95, still above 0.5 at 10 dB SNR; breath, hiss and clicks
// below 0.3). A region with fewer than MIN_VOICED_FRAMES voiced frames
// (about 100 ms) is breath or noise, not speech, and is dropped.
constexpr int PITCH_LAG_MIN = SAMPLE_RATE_HZ / 400;
constexpr int PITCH_LAG_MAX = SAMPLE_RATE_HZ / 80;
constexpr double VOICED_CORRELATION = 0.5;
constexpr int MIN_VOICED_FRAMES = 3;
// Steady tones (mains hum, a melody, a beep) are periodic too but hold their
// band energy in a few spectral lines: in the TONAL_BINS strongest bins,
// TONAL_SHARE or more of it in nearly every frame (tones and hum: 0.98-1.0
// of their frames), where speech's harmonics and formants spread it (at most
// 3 % of speech frames). A region whose loud frames (within TONAL_RANGE_DB
// of its loudest) are TONAL_FRAMES or more such frames is not speech.
constexpr int TONAL_BINS = 8;
constexpr double TONAL_SHARE = 0.97;
constexpr double TONAL_FRAMES = 0.8;
constexpr double TONAL_RANGE_DB = 25.0;

struct FftFree {
    void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
};

struct FrameFeatures {
    double energy_db = -120.0;
    double flatness = 1.0;
    double peak_share = 0.0; // share of the band energy in the TONAL_BINS strongest bins
};

std::vector<FrameFeatures> frame_features(std::span<const float> audio) {
    const int n = VAD_FRAME_SAMPLES;
    const std::size_t frames = audio.empty() ? 0 : (audio.size() + n - 1) / n;
    std::vector<FrameFeatures> out(frames);
    if (frames == 0) {
        return out;
    }
    std::unique_ptr<kiss_fftr_state, FftFree> cfg(kiss_fftr_alloc(n, 0, nullptr, nullptr));
    std::vector<float> window(n);
    double window_power = 0.0;
    for (int i = 0; i < n; ++i) {
        window[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
        window_power += static_cast<double>(window[i]) * window[i];
    }
    const double bin_hz = static_cast<double>(SAMPLE_RATE_HZ) / n;
    const int k_low = static_cast<int>(std::ceil(BAND_LOW_HZ / bin_hz));
    const int k_high = static_cast<int>(std::floor(BAND_HIGH_HZ / bin_hz));
    std::vector<float> frame(n);
    std::vector<kiss_fft_cpx> spectrum(n / 2 + 1);
    std::vector<double> powers;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t begin = f * n;
        const std::size_t count = std::min<std::size_t>(n, audio.size() - begin);
        for (int i = 0; i < n; ++i) {
            frame[i] = static_cast<std::size_t>(i) < count ? audio[begin + i] * window[i] : 0.0f;
        }
        kiss_fftr(cfg.get(), frame.data(), spectrum.data());
        double sum = 0.0;
        double log_sum = 0.0;
        powers.clear();
        for (int k = k_low; k <= k_high; ++k) {
            const double p = static_cast<double>(spectrum[k].r) * spectrum[k].r +
                             static_cast<double>(spectrum[k].i) * spectrum[k].i + 1e-20;
            sum += p;
            log_sum += std::log(p);
            powers.push_back(p);
        }
        std::partial_sort(powers.begin(), powers.begin() + TONAL_BINS, powers.end(), std::greater<>());
        double peaks = 0.0;
        for (int k = 0; k < TONAL_BINS; ++k) {
            peaks += powers[k];
        }
        out[f].peak_share = peaks / sum;
        const int bins = k_high - k_low + 1;
        // Mean square of the band-limited signal (one-sided spectrum, Parseval).
        const double mean_square = 2.0 * sum / (n * window_power);
        out[f].energy_db = 10.0 * std::log10(mean_square + 1e-12);
        out[f].flatness = std::exp(log_sum / bins) / (sum / bins);
    }
    return out;
}

// Noise floor per frame: the lower of a forward and a backward tracker that
// drop to any quieter frame and otherwise rise slowly.
std::vector<double> noise_floor(const std::vector<FrameFeatures>& features) {
    const double rise = NOISE_FLOOR_RISE_DB_PER_S * VAD_FRAME_SAMPLES / SAMPLE_RATE_HZ;
    const std::size_t count = features.size();
    std::vector<double> forward(count), backward(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double e = features[i].energy_db;
        forward[i] = i == 0 ? e : std::min(e, forward[i - 1] + rise);
    }
    for (std::size_t j = count; j-- > 0;) {
        const double e = features[j].energy_db;
        backward[j] = j + 1 == count ? e : std::min(e, backward[j + 1] + rise);
    }
    std::vector<double> floor(count);
    for (std::size_t i = 0; i < count; ++i) {
        floor[i] = std::clamp(std::min(forward[i], backward[i]), NOISE_FLOOR_MIN_DB, NOISE_FLOOR_MAX_DB);
    }
    return floor;
}

// The highest normalised autocorrelation of a frame at a pitch lag.
double periodicity(std::span<const float> frame) {
    const int n = static_cast<int>(frame.size());
    double best = 0.0;
    for (int lag = PITCH_LAG_MIN; lag <= std::min(PITCH_LAG_MAX, n / 2); ++lag) {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (int i = 0; i + lag < n; ++i) {
            const double x = frame[i], y = frame[i + lag];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        if (xx > 0.0 && yy > 0.0) {
            best = std::max(best, xy / std::sqrt(xx * yy));
        }
    }
    return best;
}

bool is_voiced(std::span<const float> audio, const SpeechChunk& chunk) {
    int voiced = 0;
    for (std::int64_t at = chunk.start; at + VAD_FRAME_SAMPLES <= chunk.end; at += VAD_FRAME_SAMPLES) {
        if (periodicity(audio.subspan(static_cast<std::size_t>(at), VAD_FRAME_SAMPLES)) >= VOICED_CORRELATION &&
            ++voiced >= MIN_VOICED_FRAMES) {
            return true;
        }
    }
    return false;
}

bool is_tonal(std::span<const float> audio, const SpeechChunk& chunk) {
    const auto features = frame_features(
        audio.subspan(static_cast<std::size_t>(chunk.start), static_cast<std::size_t>(chunk.end - chunk.start)));
    double loudest = -120.0;
    for (const auto& f : features) {
        loudest = std::max(loudest, f.energy_db);
    }
    int loud = 0;
    int tonal = 0;
    for (const auto& f : features) {
        if (f.energy_db >= loudest - TONAL_RANGE_DB) {
            ++loud;
            tonal += f.peak_share >= TONAL_SHARE;
        }
    }
    return loud > 0 && tonal >= TONAL_FRAMES * loud;
}

} // namespace

std::vector<SpeechChunk> drop_unvoiced(std::span<const float> audio, std::vector<SpeechChunk> speeches) {
    std::erase_if(speeches, [&](const SpeechChunk& c) {
        const SpeechChunk inside{std::clamp<std::int64_t>(c.start, 0, static_cast<std::int64_t>(audio.size())),
                                 std::clamp<std::int64_t>(c.end, 0, static_cast<std::int64_t>(audio.size()))};
        return !is_voiced(audio, inside) || is_tonal(audio, inside);
    });
    return speeches;
}

std::vector<float> speech_probabilities(std::span<const float> audio) {
    const auto features = frame_features(audio);
    const auto floor = noise_floor(features);
    std::vector<float> raw(features.size());
    for (std::size_t i = 0; i < features.size(); ++i) {
        const auto& f = features[i];
        if (f.energy_db < ABSOLUTE_SILENCE_DB) {
            raw[i] = 0.0f;
            continue;
        }
        const double snr = f.energy_db - floor[i];
        const double p = 1.0 / (1.0 + std::exp(-(snr - SNR_MID_DB) / SNR_SLOPE_DB));
        const double tonal = std::clamp((FLATNESS_NOISE - f.flatness) / (FLATNESS_NOISE - FLATNESS_SPEECH), 0.0, 1.0);
        raw[i] = static_cast<float>(p * (NOISE_WEIGHT + (1.0 - NOISE_WEIGHT) * tonal));
    }
    // A three-frame median removes single-frame clicks and dropouts without
    // moving the edges of longer stretches.
    std::vector<float> probs(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (i == 0 || i + 1 == raw.size()) {
            probs[i] = raw[i];
            continue;
        }
        float a = raw[i - 1], b = raw[i], c = raw[i + 1];
        probs[i] = std::max(std::min(a, b), std::min(std::max(a, b), c));
    }
    return probs;
}

std::vector<SpeechChunk> segment_speech(std::span<const float> frame_probs, std::int64_t audio_samples,
                                        const VadOptions& options) {
    const std::int64_t window = VAD_FRAME_SAMPLES;
    const std::int64_t sr = SAMPLE_RATE_HZ;
    const float threshold = options.threshold;
    const float neg_threshold = options.neg_threshold.value_or(std::max(threshold - 0.15f, 0.01f));
    const std::int64_t min_speech = sr * options.min_speech_duration_ms / 1000;
    const std::int64_t pad = sr * options.speech_pad_ms / 1000;
    const std::int64_t min_silence = sr * options.min_silence_duration_ms / 1000;
    const double max_speech_d = static_cast<double>(sr) * options.max_speech_duration_s - window - 2.0 * pad;
    const auto over_max = [&](std::int64_t length) { return static_cast<double>(length) > max_speech_d; };
    const std::int64_t silence_at_max = sr * 98 / 1000;

    std::vector<SpeechChunk> speeches;
    bool triggered = false;
    bool open = false;      // a speech has started and not been closed
    std::int64_t start = 0; // its start
    // 0 means "not set" for these three, as in the usual formulation.
    std::int64_t temp_end = 0, prev_end = 0, next_start = 0;
    for (std::size_t idx = 0; idx < frame_probs.size(); ++idx) {
        const float p = frame_probs[idx];
        const std::int64_t pos = window * static_cast<std::int64_t>(idx);
        if (p >= threshold && temp_end != 0) {
            temp_end = 0;
            if (next_start < prev_end) {
                next_start = pos;
            }
        }
        if (p >= threshold && !triggered) {
            triggered = true;
            open = true;
            start = pos;
            continue;
        }
        if (triggered && open && over_max(pos - start)) {
            if (prev_end != 0) {
                speeches.push_back({start, prev_end});
                open = false;
                if (next_start < prev_end) {
                    triggered = false;
                } else {
                    open = true;
                    start = next_start;
                }
                prev_end = next_start = temp_end = 0;
            } else {
                speeches.push_back({start, pos});
                open = false;
                prev_end = next_start = temp_end = 0;
                triggered = false;
                continue;
            }
        }
        if (p < neg_threshold && triggered) {
            if (temp_end == 0) {
                temp_end = pos;
            }
            if (pos - temp_end > silence_at_max) {
                prev_end = temp_end;
            }
            if (pos - temp_end < min_silence) {
                continue;
            }
            if (open && temp_end - start > min_speech) {
                speeches.push_back({start, temp_end});
            }
            open = false;
            prev_end = next_start = temp_end = 0;
            triggered = false;
        }
    }
    if (open && audio_samples - start > min_speech) {
        speeches.push_back({start, audio_samples});
    }
    return speeches;
}

std::vector<SpeechChunk> pad_speech(std::vector<SpeechChunk> speeches, std::int64_t audio_samples,
                                    const VadOptions& options) {
    const std::int64_t pad = static_cast<std::int64_t>(SAMPLE_RATE_HZ) * options.speech_pad_ms / 1000;
    for (std::size_t i = 0; i < speeches.size(); ++i) {
        auto& s = speeches[i];
        if (i == 0) {
            s.start = std::max<std::int64_t>(0, s.start - pad);
        }
        if (i + 1 != speeches.size()) {
            auto& next = speeches[i + 1];
            const std::int64_t gap = next.start - s.end;
            if (gap < 2 * pad) {
                s.end += gap / 2;
                next.start = std::max<std::int64_t>(0, next.start - gap / 2);
            } else {
                s.end = std::min(audio_samples, s.end + pad);
                next.start = std::max<std::int64_t>(0, next.start - pad);
            }
        } else {
            s.end = std::min(audio_samples, s.end + pad);
        }
    }
    return speeches;
}

std::vector<SpeechChunk> get_speech_timestamps(std::span<const float> audio, const VadOptions& options) {
    const auto probs = speech_probabilities(audio);
    const auto n = static_cast<std::int64_t>(audio.size());
    return pad_speech(drop_unvoiced(audio, segment_speech(probs, n, options)), n, options);
}

std::vector<float> collect_chunks(std::span<const float> audio, const std::vector<SpeechChunk>& chunks) {
    std::vector<float> out;
    for (const auto& c : chunks) {
        const auto b = static_cast<std::size_t>(std::clamp<std::int64_t>(c.start, 0, audio.size()));
        const auto e = static_cast<std::size_t>(std::clamp<std::int64_t>(c.end, 0, audio.size()));
        if (e > b) {
            out.insert(out.end(), audio.begin() + b, audio.begin() + e);
        }
    }
    return out;
}

SpeechTimestampsMap::SpeechTimestampsMap(const std::vector<SpeechChunk>& chunks, int sampling_rate)
    : _sampling_rate(sampling_rate) {
    std::int64_t previous_end = 0;
    std::int64_t silent = 0;
    for (const auto& c : chunks) {
        silent += c.start - previous_end;
        previous_end = c.end;
        _chunk_end_sample.push_back(c.end - silent);
        _total_silence_before.push_back(static_cast<double>(silent) / _sampling_rate);
    }
}

std::size_t SpeechTimestampsMap::chunk_index(double time, bool is_end) const {
    if (_chunk_end_sample.empty()) {
        return 0;
    }
    const auto sample = static_cast<std::int64_t>(time * _sampling_rate);
    if (is_end) {
        const auto it = std::find(_chunk_end_sample.begin(), _chunk_end_sample.end(), sample);
        if (it != _chunk_end_sample.end()) {
            return static_cast<std::size_t>(it - _chunk_end_sample.begin());
        }
    }
    const auto it = std::upper_bound(_chunk_end_sample.begin(), _chunk_end_sample.end(), sample);
    return std::min<std::size_t>(static_cast<std::size_t>(it - _chunk_end_sample.begin()),
                                 _chunk_end_sample.size() - 1);
}

double SpeechTimestampsMap::original_time(double time, bool is_end) const {
    if (_total_silence_before.empty()) {
        return time;
    }
    const double t = _total_silence_before[chunk_index(time, is_end)] + time;
    return std::round(t * 100.0) / 100.0;
}

} // namespace tessivo::recognition
