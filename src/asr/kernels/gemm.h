#pragma once
// GEMM kernels. float32 goes through oneDNN's sgemm; int8 uses the runtime's own kernels on weights
// packed at load time, with per-row activation quantisation and a fused de-quantisation epilogue.
// int8 sums are exact in int32 on every variant: AVX2/AVX-512BW multiply |a| by sign(w, a) (pair sums
// of at most 2 * 127 * 127 cannot saturate), VNNI multiplies a + 128 (unsigned) by w and subtracts the
// compensation 128 * sum(w) computed at pack time.
// Thread-safe: all state is in caller-owned buffers; `threads` sets the intra-op parallelism.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "asr/kernels/ops.h"

namespace tessivo::asr::kernels {

// Row-major C[M,N] = alpha * A[M,K] * op(B) + beta * C; op(B) = B^T for B stored [N,K] (trans_b) or B [K,N].
void sgemm(bool trans_b, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A, std::int64_t lda,
           const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc, int threads);

// int8 weights W[N,K] with one scale per output row (w ~= q / scale), packed for the kernels: panels of
// 16 output rows, each a run of K/4 groups of 16 x 4 bytes (one 512-bit register, or two 256-bit ones,
// per group); N padded to 32, K to 4.
class PackedInt8 {
public:
    static constexpr int PANEL = 16;
    PackedInt8() = default;
    // q: row-major [n, k]; scale: n values.
    PackedInt8(const std::int8_t* q, const float* scale, int n, int k);
    // Quantises float rows w[n, k] straight into the packed layout (per-row scale 127 / amax, 1 when
    // amax = 0; round half to even, or truncate for files older than binary version 5), rows in parallel.
    static PackedInt8 quantize(const float* w, int n, int k, bool round, int threads);
    // The same from rows produced on demand: row(j, out) writes row j as k floats (called from several
    // threads at once, each with its own buffer), so no float copy of the whole matrix is made.
    static PackedInt8 quantize(const std::function<void(int, float*)>& row, int n, int k, bool round, int threads);
    int n() const { return _n; }
    int k() const { return _k; }
    int n_pad() const { return _n_pad; }
    int k_pad() const { return _k_pad; }
    const std::int8_t* data() const { return _data.get(); }
    const float* scale() const { return _scale.data(); }
    // 128 * sum of each padded row (the VNNI kernels' compensation).
    const std::int32_t* compensation() const { return _comp.data(); }
    std::size_t bytes() const {
        return static_cast<std::size_t>(_n_pad) * _k_pad + _scale.size() * 4 + _comp.size() * 4;
    }
    // Row j de-quantised (q / scale) into out[k] (embedding lookup of a tied table).
    void dequantize_row(int j, float* out) const;

private:
    struct Free {
        void operator()(std::int8_t* p) const;
    };
    PackedInt8(int n, int k);
    void pack_row(int j, const std::int8_t* row);

    int _n = 0, _k = 0, _n_pad = 0, _k_pad = 0;
    std::unique_ptr<std::int8_t, Free> _data;
    std::vector<float> _scale;
    std::vector<std::int32_t> _comp;
};

// Per-row quantisation of x[M,K] (row stride ldx): scale = 127/amax (1 if amax = 0),
// q = round-half-even(x * scale); q has row stride k_pad (the tail is zeroed). With `shifted` the
// bytes hold q + 128 as unsigned values (what the VNNI kernels read; see int8_wants_shifted()).
void quantize_rows(const float* x, std::int64_t M, int K, std::int64_t ldx, std::int8_t* q, int k_pad, float* scales,
                   int threads, bool shifted = false);

// Whether the int8 kernel in use reads shifted activations.
bool int8_wants_shifted();

// Y[M,N] = act((Aq W^T) * (1/a_scale[i]) / w_scale[j] + bias[j]) (+ residual); Y row stride ldy.
// residual may alias Y (in-place accumulate). a_shifted: Aq holds q + 128 (quantize_rows' `shifted`).
void gemm_s8(const std::int8_t* Aq, const float* a_scale, std::int64_t M, const PackedInt8& W, const float* bias,
             Activation act, const float* residual, std::int64_t ldr, float* Y, std::int64_t ldy, int threads,
             bool a_shifted = false);

// IEEE half-precision values (unaligned little-endian bytes) to float, exactly (F16C where present).
void half_to_float_row(const std::uint8_t* src, float* out, std::int64_t n);

// Quantise weights at load: per row amax; scale = 127/amax (1 if amax = 0); round half even (or
// truncate, for files older than binary version 5).
void quantize_weights(const float* w, int n, int k, std::int8_t* q, float* scale, bool round);

} // namespace tessivo::asr::kernels
