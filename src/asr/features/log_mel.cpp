// Log-mel spectrogram as the reference feature extractor computes it (see whisper_runtime.h).
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "asr/whisper_runtime.h"

namespace tessivo::asr {

namespace {

using Complex = std::complex<double>;

// Mixed-radix FFT of length 400 = 4 * 4 * 5 * 5, computed in double.
class Fft400 {
public:
    // Tabulates the 400 roots of unity W_400^i = exp(-2 pi i / 400) once; shorter sub-transforms
    // reuse the table by stepping through it with a stride.
    Fft400() {
        _tw.resize(N_FFT);
        for (int i = 0; i < N_FFT; ++i)
            _tw[i] = std::polar(1.0, -2.0 * M_PI * i / N_FFT);
    }
    void run(const Complex* in, Complex* out, Complex* scratch) const { _rec(in, 1, N_FFT, out, scratch, 0); }

private:
    // Indexed by recursion depth, so the lengths run 400, 100, 25, 5, 1; the product must equal
    // N_FFT for the recursion to end at 1.
    static constexpr int FACTORS[4] = {4, 4, 5, 5};
    // Transforms n inputs spaced `stride` apart into out[0..n). The children get the two buffers
    // swapped: they write their results to scratch and use out as workspace, so the merge below
    // reads scratch and can overwrite out freely. Hence in, out and scratch must not overlap.
    void _rec(const Complex* in, int stride, int n, Complex* out, Complex* scratch, int level) const {
        if (n == 1) {
            out[0] = in[0];
            return;
        }
        const int p = FACTORS[level];
        const int m = n / p;
        for (int q = 0; q < p; ++q)
            _rec(in + q * stride, stride * p, m, scratch + q * m, out + q * m, level + 1);
        // out[k + s m] = sum_q W_n^{q (k + s m)} sub_q[k]
        const int tw_step = N_FFT / n;
        for (int k = 0; k < m; ++k)
            for (int s = 0; s < p; ++s) {
                const int idx = k + s * m;
                Complex acc = scratch[k];
                // e is q * idx modulo n, kept without a multiplication. Both e and idx are below
                // n, so one subtraction is enough. For n = 25 and idx = 13, e runs 13, 1, 14, 2,
                // and tw_step = 16 maps it into the 400-entry table.
                for (int q = 1, e = idx; q < p; ++q) {
                    const Complex w = _tw[e * tw_step], x = scratch[q * m + k];
                    acc +=
                        Complex(w.real() * x.real() - w.imag() * x.imag(), w.real() * x.imag() + w.imag() * x.real());
                    e += idx;
                    if (e >= n)
                        e -= n;
                }
                out[idx] = acc;
            }
    }
    std::vector<Complex> _tw;
};

// Linear up to 1000 Hz, which lands on 15 mel, then logarithmic with 27 mel per factor of 6.4, so
// 6400 Hz gives 42.
double hz_to_mel(double f) {
    const double f_sp = 200.0 / 3.0;
    const double min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp, logstep = std::log(6.4) / 27.0;
    return f >= min_log_hz ? min_log_mel + std::log(f / min_log_hz) / logstep : f / f_sp;
}

// Inverse of hz_to_mel; both must keep the same constants, or the filter edges shift.
double mel_to_hz(double m) {
    const double f_sp = 200.0 / 3.0;
    const double min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp, logstep = std::log(6.4) / 27.0;
    return m >= min_log_mel ? min_log_hz * std::exp(logstep * (m - min_log_mel)) : f_sp * m;
}

// Slaney-normalised mel filters [n_mels, 201], built in double, stored as float.
std::vector<float> mel_filters(int n_mels) {
    const int bins = N_FFT / 2 + 1;
    std::vector<double> fft_freqs(bins);
    for (int i = 0; i < bins; ++i)
        fft_freqs[i] = static_cast<double>(i) * SAMPLE_RATE / N_FFT;
    const double max_mel = hz_to_mel(SAMPLE_RATE / 2.0);
    std::vector<double> pts(n_mels + 2);
    for (int i = 0; i < n_mels + 2; ++i)
        pts[i] = mel_to_hz(max_mel * i / (n_mels + 1));
    std::vector<float> w(static_cast<size_t>(n_mels) * bins);
    for (int m = 0; m < n_mels; ++m) {
        // Filter m rises from pts[m] to a peak at pts[m + 1] and falls to zero at pts[m + 2].
        // Scaling by 2 / width gives each triangle unit area in Hz, so wide filters get lower
        // peaks.
        const double enorm = 2.0 / (pts[m + 2] - pts[m]);
        for (int b = 0; b < bins; ++b) {
            const double lower = (fft_freqs[b] - pts[m]) / (pts[m + 1] - pts[m]);
            const double upper = (pts[m + 2] - fft_freqs[b]) / (pts[m + 2] - pts[m + 1]);
            w[static_cast<size_t>(m) * bins + b] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * enorm);
        }
    }
    return w;
}

// numpy-style "reflect" index for any offset.
long reflect(long i, long n) {
    // A single element would make the period 0 and the modulo below undefined.
    if (n == 1)
        return 0;
    const long period = 2 * (n - 1);
    i %= period;
    if (i < 0)
        i += period;
    // For n = 5 the period is 8: i = -2 becomes 6 and folds to 2, while i = 5 folds to 3.
    return i < n ? i : period - i;
}

} // namespace

Features log_mel(std::span<const float> samples, int n_mels, int threads) {
    if (n_mels <= 0 || n_mels > 512)
        throw AsrError("log_mel: invalid mel count " + std::to_string(n_mels));
    // Built once and shared by all threads: run() is const and works only in buffers the caller
    // passes.
    static const Fft400 fft;
    const int bins = N_FFT / 2 + 1;
    const std::vector<float> filters = mel_filters(n_mels);
    // Non-zero bins of each filter (the triangles are narrow).
    std::vector<std::pair<int, int>> band(n_mels, {0, 0});
    for (int m = 0; m < n_mels; ++m) {
        const float* w = &filters[static_cast<size_t>(m) * bins];
        int lo = 0, hi = bins;
        while (lo < bins && w[lo] == 0.0f)
            ++lo;
        // A filter that covers no bin leaves lo = hi = bins, an empty band whose energy is 0 and
        // later hits the log floor.
        while (hi > lo && w[hi - 1] == 0.0f)
            --hi;
        band[m] = {lo, hi};
    }

    // 160 zeros appended, then centred with a 200-sample reflection on both sides.
    const long n = static_cast<long>(samples.size()) + HOP_LENGTH;
    // Indices past the real samples read as the appended zeros, so nothing is copied. n is at
    // least HOP_LENGTH, which keeps reflect valid for empty input too.
    auto sample = [&](long i) -> double {
        long j = reflect(i - N_FFT / 2, n);
        return j < static_cast<long>(samples.size()) ? samples[j] : 0.0;
    };
    const long frames = n / HOP_LENGTH; // 1 + (n + 400 - 400) / 160, last frame dropped
    std::vector<double> window(N_FFT);
    // Periodic Hann window: the divisor is N_FFT, not N_FFT - 1.
    for (int i = 0; i < N_FFT; ++i)
        window[i] = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / N_FFT);

    Features out;
    out.n_mels = n_mels;
    out.frames = static_cast<int>(frames);
    out.data.assign(static_cast<size_t>(n_mels) * frames, 0.0f);
    std::vector<double> logmel(static_cast<size_t>(n_mels) * frames);

#pragma omp parallel num_threads(std::max(1, threads))
    {
        // Work buffers belong to one thread; the shared logmel needs no lock because each frame
        // writes only its own column.
        std::vector<Complex> in(N_FFT), spec(N_FFT), scratch(N_FFT);
        std::vector<double> power(bins);
#pragma omp for schedule(static)
        for (long f = 0; f < frames; ++f) {
            const long start = f * HOP_LENGTH;
            for (int i = 0; i < N_FFT; ++i)
                in[i] = Complex(sample(start + i) * window[i], 0.0);
            fft.run(in.data(), spec.data(), scratch.data());
            // The input is real, so the bins above N_FFT / 2 mirror these and are skipped.
            for (int b = 0; b < bins; ++b)
                power[b] = std::norm(spec[b]);
            for (int m = 0; m < n_mels; ++m) {
                const float* w = &filters[static_cast<size_t>(m) * bins];
                double acc = 0.0;
                for (int b = band[m].first; b < band[m].second; ++b)
                    acc += w[b] * power[b];
                logmel[static_cast<size_t>(m) * frames + f] = std::log10(std::max(acc, 1e-10));
            }
        }
    }
    // The peak spans the whole clip, so it can be taken only once every frame is done, and one
    // loud moment raises the floor for all frames.
    double mx = -1e300;
    for (double v : logmel)
        mx = std::max(mx, v);
    // Values are clipped to 8 decades below the peak, then rescaled: a peak of 1 gives 1.25 and
    // its floor of -7 gives -0.75. Pure silence is -10 everywhere and becomes -1.5.
    for (size_t i = 0; i < logmel.size(); ++i)
        out.data[i] = static_cast<float>((std::max(logmel[i], mx - 8.0) + 4.0) / 4.0);
    return out;
}

Features pad_or_trim(const Features& features, int start, int count, int total) {
    if (start < 0 || count < 0 || total < 0)
        throw AsrError("pad_or_trim: negative start, count or total");
    Features out;
    out.n_mels = features.n_mels;
    out.frames = total;
    out.data.assign(static_cast<size_t>(features.n_mels) * total, 0.0f);
    // A start beyond the last frame makes the difference negative, hence the clamp to 0. With 100
    // frames, start 80, count 50 and total 30, 20 frames are copied and 10 stay zero.
    const int avail = std::max(0, std::min({count, features.frames - start, total}));
    for (int m = 0; m < features.n_mels; ++m)
        for (int t = 0; t < avail; ++t)
            out.data[static_cast<size_t>(m) * total + t] = features.at(m, start + t);
    return out;
}

} // namespace tessivo::asr
