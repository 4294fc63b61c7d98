/*
 * Computes multi-head attention by cutting the work into independent tasks and handing each to a
 * fused kernel that produces scores, softmax and weighted values in one go. Heads lie side by side
 * in a row, so head h starts h * dh floats in, and tasks write disjoint parts of the output
 * without locking. attention_full repacks keys and values per head for many queries and falls back
 * to attention_rows for few; cross_attention takes keys that the caller has already packed. Score
 * scratch is thread-local, so it is reused between calls.
 */
#include "asr/layers/attention.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "asr/kernels/gemm.h"
#include "asr/kernels/ops.h"

namespace tessivo::asr {

void attention_rows(const float* q, std::int64_t ldq, const float* k, std::int64_t ldk, const float* v,
                    std::int64_t ldv, int tq, int tk, int heads, int dh, float* out, std::int64_t ldo, int threads) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const int tasks = tq * heads;
    // The work estimate is widened to 64 bits before multiplying by tk and dh. One query row with
    // 8 heads of 64 over 1500 keys gives 768000, well above the threshold, so even a single row is
    // split by head.
    const bool parallel = threads > 1 && tasks > 1 && static_cast<std::int64_t>(tasks) * tk * dh > 65536;
#pragma omp parallel num_threads(threads) if (parallel)
    {
        // Declared inside the parallel region so that each thread sizes its own buffer; sizing it
        // outside would only prepare the calling thread's copy.
        thread_local std::vector<float> scores;
        scores.resize(static_cast<size_t>(tk));
#pragma omp for schedule(static)
        for (int task = 0; task < tasks; ++task) {
            const int r = task / heads, h = task % heads;
            kernels::attend(q + r * ldq + h * dh, k + h * dh, ldk, v + h * dh, ldv, tk, dh, scale, scores.data(),
                            out + r * ldo + h * dh);
        }
    }
}

// One task covers a whole head for all query rows, so the scratch holds rows * frames scores. The
// keys lie head after head in separate blocks, while q, v and out keep heads interleaved with a
// row stride of d.
void cross_attention(const float* q, int rows, const float* kt, const float* v, int frames, int heads, int dh,
                     float* out, int threads) {
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const std::int64_t d = static_cast<std::int64_t>(heads) * dh;
    const bool parallel = threads > 1 && heads > 1 && static_cast<std::int64_t>(rows) * frames * d > 65536;
#pragma omp parallel num_threads(threads) if (parallel)
    {
        thread_local std::vector<float> scores;
        scores.resize(static_cast<size_t>(rows) * frames);
#pragma omp for schedule(static)
        for (int h = 0; h < heads; ++h)
            kernels::attend_rows_kt(q + h * dh, d, rows, kt + h * kernels::attention_keys_size(frames, dh), v + h * dh,
                                    d, frames, dh, scale, scores.data(), out + h * dh, d);
    }
}

void attention_full(const float* q, std::int64_t ldq, const float* k, std::int64_t ldk, const float* v,
                    std::int64_t ldv, int tq, int tk, int heads, int dh, float* out, std::int64_t ldo, int threads) {
    constexpr int BLOCK = 32; // query rows per task: their scores stay in the core's cache
    // Rounds up, so the last block may be short: 100 queries make 4 blocks, the last with 4 rows.
    const int blocks = (tq + BLOCK - 1) / BLOCK;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const int tasks = heads * blocks;
    const bool parallel = tasks > 1 && static_cast<long>(tq) * tk > 4096;
    if (tq < 64) {
        // Few queries (decoder steps): each (row, head) reads its keys and values once, fused.
        attention_rows(q, ldq, k, ldk, v, ldv, tq, tk, heads, dh, out, ldo, threads);
        return;
    }
    // Per head, K^T [dh, tk] and V [tk, dh] contiguous: both GEMMs then read unit-stride panels.
    const std::int64_t kt_size = kernels::attention_keys_size(tk, dh);
    // The keys start as zeros because store_attention_key writes only real keys, and the unused
    // slots of each head's last 64-key block must read as zero padding.
    std::vector<float> kt(static_cast<size_t>(heads * kt_size), 0.0f), vh(static_cast<size_t>(heads) * tk * dh);
#pragma omp parallel num_threads(threads) if (parallel)
    {
#pragma omp for schedule(static)
        // Repacks one head per iteration. The implicit barrier at the end of this loop matters:
        // the tasks below read these buffers and may run on a different thread from the one that
        // filled them, so a nowait here would break them.
        for (int h = 0; h < heads; ++h) {
            float* kd = kt.data() + h * kt_size;
            float* vd = vh.data() + static_cast<size_t>(h) * tk * dh;
            for (int t = 0; t < tk; ++t) {
                kernels::store_attention_key(kd, t, dh, k + t * ldk + h * dh);
                std::memcpy(vd + static_cast<size_t>(t) * dh, v + t * ldv + h * dh, sizeof(float) * dh);
            }
        }
        thread_local std::vector<float> scores;
        scores.resize(static_cast<size_t>(BLOCK) * tk);
#pragma omp for schedule(dynamic, 1)
        // Tasks are numbered head by head. With 100 queries and 4 blocks, task 7 is head 1, block
        // 3: it starts at row 96 and takes min(32, 4) = 4 rows.
        for (int task = 0; task < tasks; ++task) {
            const int h = task / blocks;
            const int r0 = (task % blocks) * BLOCK;
            const int rows = std::min(BLOCK, tq - r0);
            // Fused: the block's scores stay in the core's cache, no score matrix is written.
            kernels::attend_rows_kt(q + r0 * ldq + h * dh, ldq, rows, kt.data() + h * kt_size,
                                    vh.data() + static_cast<size_t>(h) * tk * dh, dh, tk, dh, scale, scores.data(),
                                    out + r0 * ldo + h * dh, ldo);
        }
    }
}

} // namespace tessivo::asr
