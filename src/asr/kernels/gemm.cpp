#include "asr/kernels/gemm.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <immintrin.h>
#include <oneapi/dnnl/dnnl.h>

#include "asr/kernels/isa.h"

namespace tessivo::asr::kernels {

namespace {
constexpr int NR = 16; // output columns per micro tile (two 8-column panels)
constexpr int MR = 4;  // rows per micro tile (8 accumulators: no register spills)
constexpr int MB = 64; // rows per cache block
constexpr int KC4 = 192; // groups of 4 k per block: the two 16-column panels of a block stay in L1
} // namespace

void sgemm(bool trans_b, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A,
           std::int64_t lda, const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc, int threads) {
    if (M == 0 || N == 0)
        return;
    if (!omp_in_parallel())
        omp_set_num_threads(threads);
    auto st = dnnl_sgemm('N', trans_b ? 'T' : 'N', M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    if (st != dnnl_success)
        throw std::runtime_error("dnnl_sgemm failed with status " + std::to_string(static_cast<int>(st)));
}

void PackedInt8::Free::operator()(std::int8_t* p) const { std::free(p); }

PackedInt8::PackedInt8(const std::int8_t* q, const float* scale, int n, int k)
    : _n(n), _k(k), _n_pad((n + NR - 1) / NR * NR), _k_pad((k + 3) / 4 * 4), _scale(scale, scale + n) {
    std::size_t bytes = static_cast<std::size_t>(_n_pad) * _k_pad;
    _data.reset(static_cast<std::int8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64)));
    if (!_data)
        throw std::bad_alloc();
    std::int8_t* d = _data.get();
    // Panel p holds columns 8p..8p+7; within it, for each group of 4 k: 8 columns x 4 bytes.
    std::memset(d, 0, bytes);
    for (int j = 0; j < n; ++j) {
        std::int8_t* panel = d + static_cast<std::size_t>(j / 8) * 8 * _k_pad + (j % 8) * 4;
        const std::int8_t* row = q + static_cast<std::size_t>(j) * k;
        for (int g = 0; g * 4 < k; ++g)
            std::memcpy(panel + static_cast<std::size_t>(g) * 32, row + g * 4, std::min(4, k - g * 4));
    }
}

void PackedInt8::dequantize_row(int j, float* out) const {
    const int p = j / 8, c = j % 8;
    const std::int8_t* panel = _data.get() + static_cast<std::size_t>(p) * 8 * _k_pad;
    const float s = _scale[j];
    for (int kk = 0; kk < _k; ++kk)
        out[kk] = static_cast<float>(panel[(kk / 4) * 32 + c * 4 + (kk % 4)]) / s;
}

namespace {
float abs_max_avx2(const float* x, int n);
float abs_max(const float* x, int n) {
    if (active_isa() == Isa::avx2)
        return abs_max_avx2(x, n);
    float r = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float a = std::fabs(x[i]);
        r = a > r ? a : r;
    }
    return r;
}
} // namespace

void quantize_weights(const float* w, int n, int k, std::int8_t* q, float* scale, bool round) {
    for (int j = 0; j < n; ++j) {
        const float* row = w + static_cast<std::size_t>(j) * k;
        const float amax = abs_max(row, k);
        const float s = amax != 0.0f ? 127.0f / amax : 1.0f;
        scale[j] = s;
        std::int8_t* out = q + static_cast<std::size_t>(j) * k;
        // |row * s| <= 127, so adding and removing 1.5 * 2^23 rounds half to even.
        if (round)
            for (int i = 0; i < k; ++i)
                out[i] = static_cast<std::int8_t>(static_cast<int>((row[i] * s + 12582912.0f) - 12582912.0f));
        else
            for (int i = 0; i < k; ++i)
                out[i] = static_cast<std::int8_t>(static_cast<int>(row[i] * s));
    }
}

void quantize_rows(const float* x, std::int64_t M, int K, std::int64_t ldx, std::int8_t* q, int k_pad, float* scales,
                   int threads) {
#pragma omp parallel for num_threads(threads) if (M * K > 65536)
    for (std::int64_t r = 0; r < M; ++r) {
        const float* row = x + r * ldx;
        const float amax = abs_max(row, K);
        const float s = amax != 0.0f ? 127.0f / amax : 1.0f;
        scales[r] = s;
        std::int8_t* out = q + r * k_pad;
        // |row * s| <= 127: adding and removing 1.5 * 2^23 rounds half to even, like nearbyint, and vectorises.
        for (int i = 0; i < K; ++i)
            out[i] = static_cast<std::int8_t>(static_cast<int>((row[i] * s + 12582912.0f) - 12582912.0f));
        for (int i = K; i < k_pad; ++i)
            out[i] = 0;
    }
}

namespace {

// Scalar reference tile: rows x 16 columns.
void tile_generic(const std::int8_t* A, int lda, int rows, const std::int8_t* P0, const std::int8_t* P1, int k4,
                  std::int32_t* out, bool accumulate) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < NR; ++c) {
            const std::int8_t* panel = c < 8 ? P0 : P1;
            const int cc = c % 8;
            std::int32_t acc = 0;
            for (int g = 0; g < k4; ++g)
                for (int t = 0; t < 4; ++t)
                    acc += static_cast<std::int32_t>(A[r * lda + g * 4 + t]) * panel[g * 32 + cc * 4 + t];
            out[r * NR + c] = accumulate ? out[r * NR + c] + acc : acc;
        }
}

} // namespace

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace {

float abs_max_avx2(const float* x, int n) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_setzero_ps();
    int i = 0;
    for (; i + 8 <= n; i += 8)
        m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + i)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, m);
    float r = 0.0f;
    for (float v : lanes)
        r = v > r ? v : r;
    for (; i < n; ++i) {
        const float a = std::fabs(x[i]);
        r = a > r ? a : r;
    }
    return r;
}

// |a| * sign(w, a) as unsigned x signed bytes: both factors are within [-127, 127], so each 16-bit
// pair sum is at most 2 * 127 * 127 and never saturates; the result equals the exact s8 x s8 product.
template <int R>
void tile_avx2(const std::int8_t* A, int lda, const std::int8_t* P0, const std::int8_t* P1, int k4,
               std::int32_t* out, bool accumulate) {
    __m256i acc0[R], acc1[R];
    for (int r = 0; r < R; ++r) {
        acc0[r] = accumulate ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + r * NR)) : _mm256_setzero_si256();
        acc1[r] = accumulate ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + r * NR + 8))
                             : _mm256_setzero_si256();
    }
    const __m256i ones = _mm256_set1_epi16(1);
    for (int g = 0; g < k4; ++g) {
        const __m256i b0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(P0 + g * 32));
        const __m256i b1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(P1 + g * 32));
        for (int r = 0; r < R; ++r) {
            std::int32_t a4;
            std::memcpy(&a4, A + r * lda + g * 4, 4);
            const __m256i a = _mm256_set1_epi32(a4);
            const __m256i aa = _mm256_abs_epi8(a);
            __m256i t0 = _mm256_maddubs_epi16(aa, _mm256_sign_epi8(b0, a));
            __m256i t1 = _mm256_maddubs_epi16(aa, _mm256_sign_epi8(b1, a));
            acc0[r] = _mm256_add_epi32(acc0[r], _mm256_madd_epi16(t0, ones));
            acc1[r] = _mm256_add_epi32(acc1[r], _mm256_madd_epi16(t1, ones));
        }
    }
    for (int r = 0; r < R; ++r) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * NR), acc0[r]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + r * NR + 8), acc1[r]);
    }
}

void tile_avx2_any(const std::int8_t* A, int lda, int rows, const std::int8_t* P0, const std::int8_t* P1, int k4,
                   std::int32_t* out, bool accumulate) {
    switch (rows) {
    case 4:
        tile_avx2<4>(A, lda, P0, P1, k4, out, accumulate);
        break;
    case 3:
        tile_avx2<3>(A, lda, P0, P1, k4, out, accumulate);
        break;
    case 2:
        tile_avx2<2>(A, lda, P0, P1, k4, out, accumulate);
        break;
    default:
        tile_avx2<1>(A, lda, P0, P1, k4, out, accumulate);
        break;
    }
}

} // namespace
#pragma GCC pop_options

void gemm_s8(const std::int8_t* Aq, const float* a_scale, std::int64_t M, const PackedInt8& W, const float* bias,
             Activation act, const float* residual, std::int64_t ldr, float* Y, std::int64_t ldy, int threads) {
    const int N = W.n();
    const int k_pad = W.k_pad();
    const int k4 = k_pad / 4;
    const std::int64_t m_blocks = (M + MB - 1) / MB;
    const std::int64_t n_tiles = (N + NR - 1) / NR;
    const bool use_avx2 = active_isa() == Isa::avx2;
    auto* tile = use_avx2 ? &tile_avx2_any : &tile_generic;
    // Column tiles grouped so each task reuses its weight panels over a block of rows.
    const std::int64_t n_group = std::max<std::int64_t>(1, std::min<std::int64_t>(n_tiles, 8));
    const std::int64_t n_groups = (n_tiles + n_group - 1) / n_group;
    const std::int64_t tasks = m_blocks * n_groups;
    const std::int64_t work = M * N * static_cast<std::int64_t>(k_pad);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1) if (work > 200000)
    for (std::int64_t task = 0; task < tasks; ++task) {
        const std::int64_t mb = task % m_blocks;
        const std::int64_t ng = task / m_blocks;
        const std::int64_t m0 = mb * MB, m1 = std::min<std::int64_t>(M, m0 + MB);
        alignas(64) std::int32_t acc[MB * NR];
        for (std::int64_t nt = ng * n_group; nt < std::min(n_tiles, (ng + 1) * n_group); ++nt) {
            const std::int8_t* P0 = W.data() + static_cast<std::size_t>(nt * 2) * 8 * k_pad;
            const std::int8_t* P1 = P0 + static_cast<std::size_t>(8) * k_pad;
            const int j0 = static_cast<int>(nt * NR);
            const int cols = std::min(NR, N - j0);
            // K in blocks so the two weight panels of the block stay in L1 across the rows.
            for (int g0 = 0; g0 < k4; g0 += KC4) {
                const int len = std::min(KC4, k4 - g0);
                for (std::int64_t i = m0; i < m1; i += MR) {
                    const int rows = static_cast<int>(std::min<std::int64_t>(MR, m1 - i));
                    tile(Aq + i * k_pad + g0 * 4, k_pad, rows, P0 + g0 * 32, P1 + g0 * 32, len, acc + (i - m0) * NR,
                         g0 > 0);
                }
            }
            for (std::int64_t i = m0; i < m1; ++i) {
                {
                    const int r = static_cast<int>(i - m0);
                    const float inv = 1.0f / a_scale[i];
                    float* y = Y + i * ldy + j0;
                    const float* res = residual ? residual + i * ldr + j0 : nullptr;
                    const float* ws = W.scale() + j0;
                    float v[NR];
                    for (int c = 0; c < cols; ++c)
                        v[c] = (static_cast<float>(acc[r * NR + c]) * inv) / ws[c] + (bias ? bias[j0 + c] : 0.0f);
                    if (act == Activation::gelu)
                        gelu(v, cols);
                    for (int c = 0; c < cols; ++c)
                        y[c] = res ? res[c] + v[c] : v[c];
                }
            }
        }
    }
}

} // namespace tessivo::asr::kernels
