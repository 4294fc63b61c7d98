#pragma once
// Element-wise and row-wise float kernels (layer norm, softmax, GELU, bias/residual epilogues).
// Pure functions over caller-owned buffers; callable from any thread.

#include <cstdint>

namespace tessivo::asr::kernels {

enum class Activation { none, gelu };

// y[r] = (x[r] - mean) / sqrt(var + eps) * gamma + beta, per row of n values; y may equal x.
void layer_norm(const float* x, float* y, std::int64_t rows, int n, const float* gamma, const float* beta, float eps,
                int threads);
// In-place softmax of one row.
void softmax(float* x, int n);
// In-place log-softmax of one row.
void log_softmax(float* x, int n);
// Exact-erf GELU in place.
void gelu(float* x, std::int64_t n);
// y = act(y + bias) (+ residual), per row of n values; bias and residual may be null.
void bias_act_residual(float* y, std::int64_t rows, int n, std::int64_t ldy, const float* bias, Activation act,
                       const float* residual, std::int64_t ldr, int threads);
// out[c] = ((acc[c] - comp[c]) * inv) / wscale[c] + bias[c] for one row of an int8 GEMM (comp and bias
// may be null).
void dequantize_row(const std::int32_t* acc, const std::int32_t* comp, float inv, const float* wscale,
                    const float* bias, float* out, int n);
// out = a + b (out may alias either).
void add_rows(const float* a, const float* b, float* out, int n);
// Attention of one query row q[dh] over n keys k (row stride ldk) and values v (row stride ldv):
// out[dh] = softmax(scale * q K^T) V; scores: n floats of scratch.
void attend(const float* q, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, int n, int dh,
            float scale, float* scores, float* out);
// Keys for attend_rows_kt: per block of ATTENTION_KEY_BLOCK keys, dh rows of ATTENTION_KEY_BLOCK values
// (key t, feature j at kt[(t / B) * dh * B + j * B + t % B]), the last block zero-padded.
constexpr int ATTENTION_KEY_BLOCK = 64;
// Floats of such a key buffer for n keys.
inline std::int64_t attention_keys_size(int n, int dh) {
    return static_cast<std::int64_t>((n + ATTENTION_KEY_BLOCK - 1) / ATTENTION_KEY_BLOCK) * ATTENTION_KEY_BLOCK * dh;
}
// Writes key t (dh values) into such a buffer.
inline void store_attention_key(float* kt, int t, int dh, const float* key) {
    float* dst =
        kt + static_cast<std::int64_t>(t / ATTENTION_KEY_BLOCK) * dh * ATTENTION_KEY_BLOCK + t % ATTENTION_KEY_BLOCK;
    for (int j = 0; j < dh; ++j)
        dst[static_cast<std::int64_t>(j) * ATTENTION_KEY_BLOCK] = key[j];
}
// The same for `rows` query rows (stride ldq) with the keys in that layout; out rows of dh (stride ldo);
// scores: rows * n floats of scratch.
void attend_rows_kt(const float* q, std::int64_t ldq, int rows, const float* kt, const float* v, std::int64_t ldv,
                    int n, int dh, float scale, float* scores, float* out, std::int64_t ldo);
// Vectorisable exp with ~1 ulp error, used by softmax.
void exp_inplace(float* x, int n);

} // namespace tessivo::asr::kernels
