#pragma once
// Scaled dot-product attention kernels in float32 (the reference keeps attention in float).
// Stateless; callable from any thread.

#include <cstdint>

namespace tessivo::asr {

// Unmasked multi-head attention: for each head h, out[:, h*dh:(h+1)*dh] =
// softmax(scale * Q_h K_h^T) V_h, Q_h = q[:, h*dh...] (Tq rows), K_h/V_h likewise (Tk rows).
void attention_full(const float* q, std::int64_t ldq, const float* k, std::int64_t ldk, const float* v,
                    std::int64_t ldv, int tq, int tk, int heads, int dh, float* out, std::int64_t ldo, int threads);

// The same for a few query rows, fused per (row, head): scores, softmax and the weighted sum of the
// values without a score matrix, (row, head) pairs spread over the threads.
void attention_rows(const float* q, std::int64_t ldq, const float* k, std::int64_t ldk, const float* v,
                    std::int64_t ldv, int tq, int tk, int heads, int dh, float* out, std::int64_t ldo, int threads);

// Decoder cross-attention of `rows` query rows q[rows][heads * dh] over the window's keys, stored per
// head in kernels::attend_rows_kt's layout (kernels::attention_keys_size(frames, dh) floats per head),
// and values v[frames][heads * dh]; heads spread over the threads.
void cross_attention(const float* q, int rows, const float* kt, const float* v, int frames, int heads, int dh,
                     float* out, int threads);

} // namespace tessivo::asr
