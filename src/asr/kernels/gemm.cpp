#include "asr/kernels/gemm.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <immintrin.h>
#include <oneapi/dnnl/dnnl.h>

#include "asr/half_float.h"
#include "asr/kernels/isa.h"

namespace tessivo::asr::kernels {

namespace {
constexpr int PANEL = PackedInt8::PANEL; // columns per packed panel
constexpr int GROUP = PANEL * 4;         // bytes per panel and group of 4 k
constexpr int NR = 2 * PANEL;            // columns per micro tile (two panels); N is padded to this
constexpr int MB = 64;                   // rows per cache block
constexpr int KC4 = 128;                 // groups of 4 k per block: the block's two panels (16 KiB) stay in L1

// |row * s| <= 127: adding and removing 1.5 * 2^23 rounds half to even, like nearbyint, and vectorises.
inline std::int8_t round_to_int8(float v) {
    return static_cast<std::int8_t>(static_cast<int>((v + 12582912.0f) - 12582912.0f));
}
} // namespace

void sgemm(bool trans_b, std::int64_t M, std::int64_t N, std::int64_t K, float alpha, const float* A, std::int64_t lda,
           const float* B, std::int64_t ldb, float beta, float* C, std::int64_t ldc, int threads) {
    if (M == 0 || N == 0)
        return;
    // oneDNN splits the product for the team it asks for and leaves the parts of threads it does not
    // get undone, so it asks for no more than OMP_THREAD_LIMIT allows.
    if (!omp_in_parallel())
        omp_set_num_threads(std::min(threads, omp_get_thread_limit()));
    auto st = dnnl_sgemm('N', trans_b ? 'T' : 'N', M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
    if (st != dnnl_success)
        throw std::runtime_error("dnnl_sgemm failed with status " + std::to_string(static_cast<int>(st)));
}

void PackedInt8::Free::operator()(std::int8_t* p) const {
    std::free(p);
}

PackedInt8::PackedInt8(int n, int k)
    : _n(n), _k(k), _n_pad((n + NR - 1) / NR * NR), _k_pad((k + 3) / 4 * 4), _scale(n), _comp(_n_pad, 0) {
    const std::size_t bytes = static_cast<std::size_t>(_n_pad) * _k_pad;
    _data.reset(static_cast<std::int8_t*>(std::aligned_alloc(64, (bytes + 63) / 64 * 64)));
    if (!_data)
        throw std::bad_alloc();
    // Padding rows (beyond n) are zero; every real row is written whole by pack_row.
    const std::size_t real_panels_bytes = static_cast<std::size_t>(n / PANEL) * PANEL * _k_pad;
    std::memset(_data.get() + real_panels_bytes, 0, bytes - real_panels_bytes);
}

void PackedInt8::pack_row(int j, const std::int8_t* row) {
    std::int8_t* panel = _data.get() + static_cast<std::size_t>(j / PANEL) * PANEL * _k_pad + (j % PANEL) * 4;
    const int k4 = _k_pad / 4;
    std::int32_t sum = 0;
    for (int g = 0; g < k4; ++g) {
        std::int8_t* dst = panel + static_cast<std::size_t>(g) * GROUP;
        for (int t = 0; t < 4; ++t) {
            const int kk = g * 4 + t;
            dst[t] = kk < _k ? row[kk] : 0;
            sum += dst[t];
        }
    }
    _comp[j] = 128 * sum;
}

PackedInt8::PackedInt8(const std::int8_t* q, const float* scale, int n, int k) : PackedInt8(n, k) {
    std::copy(scale, scale + n, _scale.begin());
    for (int j = 0; j < n; ++j)
        pack_row(j, q + static_cast<std::size_t>(j) * k);
}

namespace {
float abs_max_avx2(const float* x, int n);
float abs_max_avx512(const float* x, int n);
float abs_max(const float* x, int n) {
    switch (active_isa()) {
    case Isa::avx2:
    case Isa::avx_vnni:
        return abs_max_avx2(x, n);
    case Isa::avx512bw:
    case Isa::avx512_vnni:
        return abs_max_avx512(x, n);
    default:
        break;
    }
    float r = 0.0f;
    for (int i = 0; i < n; ++i) {
        const float a = std::fabs(x[i]);
        r = a > r ? a : r;
    }
    return r;
}

// One row x[k] to int8 out[k] with the scale 127 / amax (1 when amax = 0), rounded half to even or
// truncated; returns the scale.
inline float quantize_row(const float* x, int k, bool round, std::int8_t* out) {
    const float amax = abs_max(x, k);
    const float s = amax != 0.0f ? 127.0f / amax : 1.0f;
    if (round)
        for (int i = 0; i < k; ++i)
            out[i] = round_to_int8(x[i] * s);
    else
        for (int i = 0; i < k; ++i)
            out[i] = static_cast<std::int8_t>(static_cast<int>(x[i] * s));
    return s;
}
} // namespace

PackedInt8 PackedInt8::quantize(const float* w, int n, int k, bool round, int threads) {
    return quantize(
        [w, k](int j, float* out) { std::memcpy(out, w + static_cast<std::size_t>(j) * k, sizeof(float) * k); }, n, k,
        round, threads);
}

PackedInt8 PackedInt8::quantize(const std::function<void(int, float*)>& source, int n, int k, bool round, int threads) {
    PackedInt8 p(n, k);
#pragma omp parallel num_threads(threads) if (static_cast <std::int64_t>(n) * k > 65536)
    {
        std::vector<float> row(k);
        std::vector<std::int8_t> q(k);
#pragma omp for schedule(static)
        for (int j = 0; j < n; ++j) {
            source(j, row.data());
            p._scale[j] = quantize_row(row.data(), k, round, q.data());
            p.pack_row(j, q.data());
        }
    }
    return p;
}

namespace {
void half_to_float_f16c(const std::uint8_t* src, float* out, std::int64_t n);
}

void half_to_float_row(const std::uint8_t* src, float* out, std::int64_t n) {
    if (active_isa() != Isa::generic && __builtin_cpu_supports("f16c")) {
        half_to_float_f16c(src, out, n);
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        std::uint16_t h;
        std::memcpy(&h, src + 2 * i, 2);
        out[i] = half_to_float(h);
    }
}

void PackedInt8::dequantize_row(int j, float* out) const {
    const std::int8_t* panel = _data.get() + static_cast<std::size_t>(j / PANEL) * PANEL * _k_pad + (j % PANEL) * 4;
    const float s = _scale[j];
    for (int kk = 0; kk < _k; ++kk)
        out[kk] = static_cast<float>(panel[static_cast<std::size_t>(kk / 4) * GROUP + kk % 4]) / s;
}

void quantize_weights(const float* w, int n, int k, std::int8_t* q, float* scale, bool round) {
    for (int j = 0; j < n; ++j)
        scale[j] = quantize_row(w + static_cast<std::size_t>(j) * k, k, round, q + static_cast<std::size_t>(j) * k);
}

void quantize_rows(const float* x, std::int64_t M, int K, std::int64_t ldx, std::int8_t* q, int k_pad, float* scales,
                   int threads, bool shifted) {
#pragma omp parallel for num_threads(threads) if (M * K > 65536)
    for (std::int64_t r = 0; r < M; ++r) {
        std::int8_t* out = q + r * k_pad;
        scales[r] = quantize_row(x + r * ldx, K, true, out);
        for (int i = K; i < k_pad; ++i)
            out[i] = 0;
        if (shifted)
            for (int i = 0; i < k_pad; ++i)
                out[i] = static_cast<std::int8_t>(out[i] ^ 0x80);
    }
}

namespace {

// A micro tile: rows x 32 columns (two panels, P and P + panel_stride) over k4 groups of 4 k.
// out: rows x NR int32 (row stride ldc), added to when `accumulate`. A: rows with stride lda (VNNI: shifted to
// unsigned).
using TileFn = void (*)(const std::int8_t* A, int lda, int rows, const std::int8_t* P, std::size_t panel_stride, int k4,
                        std::int32_t* out, int ldc, bool accumulate);

void tile_generic(const std::int8_t* A, int lda, int rows, const std::int8_t* P, std::size_t panel_stride, int k4,
                  std::int32_t* out, int ldc, bool accumulate) {
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < NR; ++c) {
            const std::int8_t* panel = P + (c / PANEL) * panel_stride + (c % PANEL) * 4;
            std::int32_t acc = 0;
            for (int g = 0; g < k4; ++g)
                for (int t = 0; t < 4; ++t)
                    acc += static_cast<std::int32_t>(A[r * lda + g * 4 + t]) * panel[g * GROUP + t];
            out[r * ldc + c] = accumulate ? out[r * ldc + c] + acc : acc;
        }
}

// The kernel for a fixed number of rows of a micro tile (the same arguments but `rows`).
using RowsFn = void (*)(const std::int8_t* A, int lda, const std::int8_t* P, std::size_t panel_stride, int k4,
                        std::int32_t* out, int ldc, bool accumulate);

// A micro tile of any height from the kernels for 1, 2, ... rows (ByRows[r - 1] takes r rows): blocks as
// tall as the last one, then one for the rest. Each kernel is compiled for its own instruction set, so
// it is called, not inlined; one call per tile of up to 8 rows x 32 columns x 512 k.
template <RowsFn... ByRows>
void tile_by_rows(const std::int8_t* A, int lda, int rows, const std::int8_t* P, std::size_t panel_stride, int k4,
                  std::int32_t* out, int ldc, bool accumulate) {
    static constexpr RowsFn BY_ROWS[] = {ByRows...};
    constexpr int TALLEST = sizeof...(ByRows);
    for (int r0 = 0; r0 < rows; r0 += TALLEST)
        BY_ROWS[std::min(TALLEST, rows - r0) - 1](A + r0 * lda, lda, P, panel_stride, k4, out + r0 * ldc, ldc,
                                                  accumulate);
}

} // namespace

#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
namespace {

void half_to_float_f16c(const std::uint8_t* src, float* out, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i))));
    for (; i < n; ++i) {
        std::uint16_t h;
        std::memcpy(&h, src + 2 * i, 2);
        out[i] = _cvtsh_ss(h);
    }
}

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

namespace avx2 {
// acc + the sums of four products |a| * sign(w, a) per lane, as unsigned x signed bytes (pair sums of at
// most 2 * 127 * 127 cannot saturate).
inline __m256i dot4(__m256i acc, __m256i a, __m256i w) {
    const __m256i pairs = _mm256_maddubs_epi16(_mm256_abs_epi8(a), _mm256_sign_epi8(w, a));
    return _mm256_add_epi32(acc, _mm256_madd_epi16(pairs, _mm256_set1_epi16(1)));
}
#include "asr/kernels/tile_256_impl.inc"
} // namespace avx2

} // namespace
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avxvnni,avx2,fma")
namespace {

namespace avx_vnni {
// acc + the sums of four products a x w per lane with the 256-bit vpdpbusd (A shifted to unsigned).
inline __m256i dot4(__m256i acc, __m256i a, __m256i w) {
    return _mm256_dpbusd_avx_epi32(acc, a, w);
}
#include "asr/kernels/tile_256_impl.inc"
} // namespace avx_vnni

} // namespace
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma")
// GCC 12's AVX-512 intrinsics pass an "undefined" register as the unused merge source.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
namespace {

float abs_max_avx512(const float* x, int n) {
    __m512 m = _mm512_setzero_ps();
    int i = 0;
    for (; i + 16 <= n; i += 16)
        m = _mm512_max_ps(m, _mm512_abs_ps(_mm512_loadu_ps(x + i)));
    if (i < n) {
        const __mmask16 tail = static_cast<__mmask16>((1u << (n - i)) - 1);
        m = _mm512_max_ps(m, _mm512_abs_ps(_mm512_maskz_loadu_ps(tail, x + i)));
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, m);
    float r = 0.0f;
    for (float v : lanes)
        r = v > r ? v : r;
    return r;
}

// Up to 8 rows x 32 columns: |a| * sign(w, a) on 512-bit registers (no byte sign instruction: the
// weights of negative activations are negated under a mask).
template <int R>
void tile_avx512bw_rows(const std::int8_t* A, int lda, const std::int8_t* P, std::size_t panel_stride, int k4,
                        std::int32_t* out, int ldc, bool accumulate) {
    __m512i acc0[R], acc1[R];
    for (int r = 0; r < R; ++r) {
        acc0[r] = accumulate ? _mm512_loadu_si512(out + r * ldc) : _mm512_setzero_si512();
        acc1[r] = accumulate ? _mm512_loadu_si512(out + r * ldc + PANEL) : _mm512_setzero_si512();
    }
    const __m512i ones = _mm512_set1_epi16(1);
    const __m512i zero = _mm512_setzero_si512();
    const std::int8_t* P1 = P + panel_stride;
    for (int g = 0; g < k4; ++g) {
        const __m512i b0 = _mm512_load_si512(P + g * GROUP);
        const __m512i b1 = _mm512_load_si512(P1 + g * GROUP);
        for (int r = 0; r < R; ++r) {
            std::int32_t a4;
            std::memcpy(&a4, A + r * lda + g * 4, 4);
            const __m512i a = _mm512_set1_epi32(a4);
            const __m512i aa = _mm512_abs_epi8(a);
            const __mmask64 neg = _mm512_movepi8_mask(a);
            const __m512i s0 = _mm512_mask_sub_epi8(b0, neg, zero, b0);
            const __m512i s1 = _mm512_mask_sub_epi8(b1, neg, zero, b1);
            acc0[r] = _mm512_add_epi32(acc0[r], _mm512_madd_epi16(_mm512_maddubs_epi16(aa, s0), ones));
            acc1[r] = _mm512_add_epi32(acc1[r], _mm512_madd_epi16(_mm512_maddubs_epi16(aa, s1), ones));
        }
    }
    for (int r = 0; r < R; ++r) {
        _mm512_storeu_si512(out + r * ldc, acc0[r]);
        _mm512_storeu_si512(out + r * ldc + PANEL, acc1[r]);
    }
}

} // namespace
#pragma GCC diagnostic pop
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx512vnni,avx2,fma")
namespace {

// acc += u8 a x s8 b, four bytes at a time. In asm on named variables: with the intrinsic on arrays
// GCC 12 copies and spills the accumulators every iteration.
#define TESSIVO_DPBUSD(acc, a, b) asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(a), "v"(b))

// op(r) for each row r of the tallest tile.
#define TESSIVO_EACH_ROW(op) op(0) op(1) op(2) op(3) op(4) op(5) op(6) op(7)

// R (2..8) rows x 32 columns: the sums in named registers (rows beyond R compile away).
template <int R>
void tile_avx512_vnni_n(const std::int8_t* A, int lda, const std::int8_t* P, std::size_t panel_stride, int k4,
                        std::int32_t* out, int ldc, bool accumulate) {
#define TESSIVO_ROW(r)                                                                                                 \
    __m512i c0_##r = _mm512_setzero_si512(), c1_##r = _mm512_setzero_si512();                                          \
    if constexpr ((r) < R) {                                                                                           \
        if (accumulate) {                                                                                              \
            c0_##r = _mm512_loadu_si512(out + (r)*ldc);                                                                \
            c1_##r = _mm512_loadu_si512(out + (r)*ldc + PANEL);                                                        \
        }                                                                                                              \
    }
    TESSIVO_EACH_ROW(TESSIVO_ROW)
#undef TESSIVO_ROW
    const std::int8_t* P1 = P + panel_stride;
    for (int g = 0; g < k4; ++g) {
        const __m512i b0 = _mm512_load_si512(P + g * GROUP);
        const __m512i b1 = _mm512_load_si512(P1 + g * GROUP);
        const std::int8_t* a = A + g * 4;
#define TESSIVO_ROW(r)                                                                                                 \
    if constexpr ((r) < R) {                                                                                           \
        std::int32_t a4;                                                                                               \
        std::memcpy(&a4, a + (r)*lda, 4);                                                                              \
        const __m512i av = _mm512_set1_epi32(a4);                                                                      \
        TESSIVO_DPBUSD(c0_##r, av, b0);                                                                                \
        TESSIVO_DPBUSD(c1_##r, av, b1);                                                                                \
    }
        TESSIVO_EACH_ROW(TESSIVO_ROW)
#undef TESSIVO_ROW
    }
#define TESSIVO_ROW(r)                                                                                                 \
    if constexpr ((r) < R) {                                                                                           \
        _mm512_storeu_si512(out + (r)*ldc, c0_##r);                                                                    \
        _mm512_storeu_si512(out + (r)*ldc + PANEL, c1_##r);                                                            \
    }
    TESSIVO_EACH_ROW(TESSIVO_ROW)
#undef TESSIVO_ROW
}
#undef TESSIVO_EACH_ROW

// Fewer rows (decoder steps, the tail of a block). One or two rows would wait on the adder's latency
// with two sums per row, so they keep four (even and odd groups).
template <int R>
void tile_avx512_vnni_rows(const std::int8_t* A, int lda, const std::int8_t* P, std::size_t panel_stride, int k4,
                           std::int32_t* out, int ldc, bool accumulate) {
    constexpr int S = R <= 2 ? 2 : 1;
    __m512i acc0[S][R], acc1[S][R];
    for (int r = 0; r < R; ++r) {
        acc0[0][r] = accumulate ? _mm512_loadu_si512(out + r * ldc) : _mm512_setzero_si512();
        acc1[0][r] = accumulate ? _mm512_loadu_si512(out + r * ldc + PANEL) : _mm512_setzero_si512();
        if constexpr (S == 2) {
            acc0[1][r] = _mm512_setzero_si512();
            acc1[1][r] = _mm512_setzero_si512();
        }
    }
    const std::int8_t* P1 = P + panel_stride;
    int g = 0;
    for (; g + S <= k4; g += S)
        for (int s = 0; s < S; ++s) {
            const __m512i b0 = _mm512_load_si512(P + (g + s) * GROUP);
            const __m512i b1 = _mm512_load_si512(P1 + (g + s) * GROUP);
            for (int r = 0; r < R; ++r) {
                std::int32_t a4;
                std::memcpy(&a4, A + r * lda + (g + s) * 4, 4);
                const __m512i a = _mm512_set1_epi32(a4);
                acc0[s][r] = _mm512_dpbusd_epi32(acc0[s][r], a, b0);
                acc1[s][r] = _mm512_dpbusd_epi32(acc1[s][r], a, b1);
            }
        }
    for (; g < k4; ++g) {
        const __m512i b0 = _mm512_load_si512(P + g * GROUP);
        const __m512i b1 = _mm512_load_si512(P1 + g * GROUP);
        for (int r = 0; r < R; ++r) {
            std::int32_t a4;
            std::memcpy(&a4, A + r * lda + g * 4, 4);
            const __m512i a = _mm512_set1_epi32(a4);
            acc0[0][r] = _mm512_dpbusd_epi32(acc0[0][r], a, b0);
            acc1[0][r] = _mm512_dpbusd_epi32(acc1[0][r], a, b1);
        }
    }
    for (int r = 0; r < R; ++r) {
        __m512i s0 = acc0[0][r], s1 = acc1[0][r];
        if constexpr (S == 2) {
            s0 = _mm512_add_epi32(s0, acc0[1][r]);
            s1 = _mm512_add_epi32(s1, acc1[1][r]);
        }
        _mm512_storeu_si512(out + r * ldc, s0);
        _mm512_storeu_si512(out + r * ldc + PANEL, s1);
    }
}

#undef TESSIVO_DPBUSD

} // namespace
#pragma GCC pop_options

namespace {

struct Kernel {
    TileFn tile;
    int rows;     // rows per micro tile
    bool shifted; // reads activations as unsigned a + 128 and subtracts the compensation
};

template <RowsFn... ByRows> constexpr Kernel kernel_of(bool shifted) {
    return {&tile_by_rows<ByRows...>, sizeof...(ByRows), shifted};
}

Kernel kernel_for(Isa isa) {
    switch (isa) {
    case Isa::avx2:
        return kernel_of<avx2::tile_rows<1>, avx2::tile_rows<2>, avx2::tile_rows<3>, avx2::tile_rows<4>>(false);
    case Isa::avx512bw:
        return kernel_of<tile_avx512bw_rows<1>, tile_avx512bw_rows<2>, tile_avx512bw_rows<3>, tile_avx512bw_rows<4>,
                         tile_avx512bw_rows<5>, tile_avx512bw_rows<6>, tile_avx512bw_rows<7>, tile_avx512bw_rows<8>>(
            false);
    case Isa::avx_vnni:
        return kernel_of<avx_vnni::tile_rows<1>, avx_vnni::tile_rows<2>, avx_vnni::tile_rows<3>,
                         avx_vnni::tile_rows<4>>(true);
    case Isa::avx512_vnni:
        return kernel_of<tile_avx512_vnni_rows<1>, tile_avx512_vnni_n<2>, tile_avx512_vnni_n<3>, tile_avx512_vnni_n<4>,
                         tile_avx512_vnni_n<5>, tile_avx512_vnni_n<6>, tile_avx512_vnni_n<7>, tile_avx512_vnni_n<8>>(
            true);
    default:
        return {&tile_generic, 4, false};
    }
}

} // namespace

bool int8_wants_shifted() {
    return kernel_for(active_isa()).shifted;
}

void gemm_s8(const std::int8_t* Aq, const float* a_scale, std::int64_t M, const PackedInt8& W, const float* bias,
             Activation act, const float* residual, std::int64_t ldr, float* Y, std::int64_t ldy, int threads,
             bool a_shifted) {
    if (M == 0)
        return;
    const int N = W.n();
    const int k_pad = W.k_pad();
    const int k4 = k_pad / 4;
    const std::size_t panel_stride = static_cast<std::size_t>(PANEL) * k_pad;
    const Kernel kernel = kernel_for(active_isa());
    const std::int32_t* comp = kernel.shifted ? W.compensation() : nullptr;
    if (kernel.shifted != a_shifted) {
        // Activations in the other form: flip the sign bits once.
        thread_local std::vector<std::int8_t> flipped;
        const std::size_t n = static_cast<std::size_t>(M) * k_pad;
        flipped.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            flipped[i] = static_cast<std::int8_t>(Aq[i] ^ 0x80);
        Aq = flipped.data();
    }
    const std::int64_t m_blocks = (M + MB - 1) / MB;
    const std::int64_t n_tiles = W.n_pad() / NR;
    // Column tiles grouped so each task reuses its weight panels over a block of rows; with few rows
    // (decoder steps) the groups are smaller so that every thread gets a share of the matrix.
    const std::int64_t work = M * N * static_cast<std::int64_t>(k_pad);
    // A few rows (a decoder step) against a small matrix: one thread. Every parallel region waits for
    // all its threads, and a decoder step has dozens; on a busy machine one late thread stalls each of
    // them, while the product itself takes a few microseconds on one core.
    const bool small_step = M <= 8 && static_cast<std::int64_t>(W.n_pad()) * k_pad < (1 << 20);
    const int team = work > 200000 && !small_step ? threads : 1;
    std::int64_t n_group = std::max<std::int64_t>(1, std::min<std::int64_t>(n_tiles, 8));
    if (m_blocks < team)
        n_group = std::max<std::int64_t>(1, std::min(n_group, n_tiles / (4 * team)));
    const std::int64_t n_groups = (n_tiles + n_group - 1) / n_group;
    const std::int64_t tasks = m_blocks * n_groups;
#pragma omp parallel num_threads(team) if (team > 1)
    {
        // Sums of a block of rows over the task's column tiles, then one epilogue pass per row.
        thread_local std::vector<std::int32_t> acc_buffer;
        acc_buffer.resize(static_cast<std::size_t>(MB) * n_group * NR);
        std::int32_t* acc = acc_buffer.data();
        const int ldc = static_cast<int>(n_group * NR);
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t task = 0; task < tasks; ++task) {
            const std::int64_t mb = task % m_blocks;
            const std::int64_t ng = task / m_blocks;
            const std::int64_t m0 = mb * MB, m1 = std::min<std::int64_t>(M, m0 + MB);
            const std::int8_t* A = Aq + m0 * k_pad;
            const std::int64_t nt0 = ng * n_group, nt1 = std::min(n_tiles, (ng + 1) * n_group);
            const int j0 = static_cast<int>(nt0 * NR);
            if (j0 >= N)
                continue;
            const int cols = std::min(static_cast<int>((nt1 - nt0) * NR), N - j0);
            for (std::int64_t nt = nt0; nt < nt1; ++nt) {
                const std::int8_t* P = W.data() + static_cast<std::size_t>(nt * 2) * panel_stride;
                std::int32_t* acc_tile = acc + (nt - nt0) * NR;
                // K in blocks so the block's two weight panels stay in L1 across the rows.
                for (int g0 = 0; g0 < k4; g0 += KC4) {
                    const int len = std::min(KC4, k4 - g0);
                    for (std::int64_t i = m0; i < m1; i += kernel.rows) {
                        const int rows = static_cast<int>(std::min<std::int64_t>(kernel.rows, m1 - i));
                        kernel.tile(A + (i - m0) * k_pad + g0 * 4, k_pad, rows, P + g0 * GROUP, panel_stride, len,
                                    acc_tile + (i - m0) * ldc, ldc, g0 > 0);
                    }
                }
            }
            thread_local std::vector<float> v;
            v.resize(static_cast<std::size_t>(ldc));
            for (std::int64_t i = m0; i < m1; ++i) {
                float* y = Y + i * ldy + j0;
                dequantize_row(acc + (i - m0) * ldc, comp ? comp + j0 : nullptr, 1.0f / a_scale[i], W.scale() + j0,
                               bias ? bias + j0 : nullptr, v.data(), cols);
                if (act == Activation::gelu)
                    gelu(v.data(), cols);
                if (residual)
                    add_rows(residual + i * ldr + j0, v.data(), y, cols);
                else
                    std::memcpy(y, v.data(), sizeof(float) * cols);
            }
        }
    }
}

} // namespace tessivo::asr::kernels
