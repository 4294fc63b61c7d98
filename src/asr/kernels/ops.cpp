/*
 * Compiles the row kernels of ops_impl.inc three times, in namespaces for the default target, AVX2
 * with FMA, and AVX-512, and picks one of the three at run time. The choice starts in
 * active_isa(), which returns a forced variant if one is set and otherwise the best one the CPU
 * reports; width() reduces that to a register width, and TESSIVO_DISPATCH calls the body in the
 * matching namespace. The public kernels are thin wrappers over that macro, two of which also
 * spread their rows over OpenMP threads. The state shared between calls is the atomic g_forced and
 * a few function-local statics computed on first use.
 */
#include "asr/kernels/ops.h"

#include <cpuid.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "asr/kernels/isa.h"

namespace tessivo::asr::kernels {

namespace generic {
#include "asr/kernels/ops_impl.inc"
} // namespace generic

#pragma GCC push_options
#pragma GCC target("avx2,fma")
namespace avx2 {
#include "asr/kernels/ops_impl.inc"
} // namespace avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma")
namespace avx512 {
#include "asr/kernels/ops_impl.inc"
} // namespace avx512
#pragma GCC pop_options

namespace {

// Holds the forced Isa as an integer, or -1 while nothing is forced. Zero cannot serve as the
// unset mark because it is Isa::generic.
std::atomic<int> g_forced{-1};

// The float element-wise code has one body per register width.
enum class Width { generic, avx2, avx512 };
// The VNNI variants differ from their base variants in int8 instructions, which the float code
// does not use, so avx_vnni shares the AVX2 body and avx512_vnni the AVX-512 one.
Width width() {
    switch (active_isa()) {
    case Isa::avx2:
    case Isa::avx_vnni:
        return Width::avx2;
    case Isa::avx512bw:
    case Isa::avx512_vnni:
        return Width::avx512;
    default:
        return Width::generic;
    }
}

// Reads the CPU's brand text from CPUID leaves 0x80000002 to 0x80000004. Each leaf gives four
// registers, so the three fill 12 words, or 48 characters. Leaf 0x80000000 reports the highest
// extended leaf and is checked first, because the text exists only if that reaches 0x80000004.
std::string brand_string() {
    unsigned regs[12] = {};
    unsigned max = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(0x80000000u, &max, &b, &c, &d) || max < 0x80000004u)
        return "unknown x86-64 CPU";
    for (unsigned i = 0; i < 3; ++i)
        __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3]);
    std::string s(reinterpret_cast<const char*>(regs), sizeof(regs));
    // The text may be NUL-terminated before byte 48 and padded with spaces on either side. Cutting
    // at the first NUL has to come first, or the trailing-space loop would stop at the NULs.
    s.erase(std::find(s.begin(), s.end(), '\0'), s.end());
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    s.erase(0, s.find_first_not_of(' '));
    return s.empty() ? "unknown x86-64 CPU" : s;
}

} // namespace

// The recursive calls make support cumulative: avx512_vnni needs avx512bw, which needs avx2 and
// fma. width() relies on this, since it sends avx_vnni to a body compiled for AVX2 and FMA; a new
// variant must require everything its body is compiled with.
bool isa_supported(Isa isa) {
    switch (isa) {
    case Isa::generic:
        return true;
    case Isa::avx2:
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    case Isa::avx512bw:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") && isa_supported(Isa::avx2);
    case Isa::avx_vnni:
        return __builtin_cpu_supports("avxvnni") && isa_supported(Isa::avx2);
    case Isa::avx512_vnni:
        return __builtin_cpu_supports("avx512vnni") && isa_supported(Isa::avx512bw);
    }
    return false;
}

// Tries the variants from the highest enum value down, so the numeric order of Isa is the order of
// preference and ISA_COUNT must stay one more than the last value. The search runs once and its
// result is kept.
Isa best_isa() {
    static const Isa best = [] {
        for (int i = ISA_COUNT - 1; i > 0; --i)
            if (isa_supported(static_cast<Isa>(i)))
                return static_cast<Isa>(i);
        return Isa::generic;
    }();
    return best;
}

Isa active_isa() {
    int f = g_forced.load(std::memory_order_relaxed);
    return f < 0 ? best_isa() : static_cast<Isa>(f);
}

// Steps down through the enum until a supported variant is found, ending at generic at the latest.
// Asking for avx_vnni (3) on a CPU with only AVX2 and FMA tries 3, then 2, and settles on 1.
// Passing the returned value back later selects the earlier variant again, though as a forced one:
// g_forced does not return to -1.
Isa force_isa(Isa isa) {
    Isa prev = active_isa();
    int i = static_cast<int>(isa);
    while (i > 0 && !isa_supported(static_cast<Isa>(i)))
        --i;
    g_forced.store(i);
    return prev;
}

const char* isa_name(Isa isa) {
    switch (isa) {
    case Isa::avx2:
        return "avx2";
    case Isa::avx512bw:
        return "avx512bw";
    case Isa::avx_vnni:
        return "avx_vnni";
    case Isa::avx512_vnni:
        return "avx512_vnni";
    default:
        return "generic";
    }
}

const char* cpu_model_name() {
    static const std::string name = brand_string();
    return name.c_str();
}

// Builds one space-separated list, such as "avx2 fma", on the first call. It reports what the CPU
// has, whatever variant is forced, and includes avx512bf16, which isa_supported() does not look
// at. The returned pointer stays valid because the string is static.
const char* cpu_features() {
    static const std::string features = [] {
        std::string s;
        auto add = [&s](bool has, const char* name) {
            if (has)
                s += s.empty() ? name : std::string(" ") + name;
        };
        add(__builtin_cpu_supports("avx2"), "avx2");
        add(__builtin_cpu_supports("fma"), "fma");
        add(__builtin_cpu_supports("avx512f"), "avx512f");
        add(__builtin_cpu_supports("avx512bw"), "avx512bw");
        add(__builtin_cpu_supports("avx512vl"), "avx512vl");
        add(__builtin_cpu_supports("avx512dq"), "avx512dq");
        add(__builtin_cpu_supports("avx512vnni"), "avx512vnni");
        add(__builtin_cpu_supports("avxvnni"), "avxvnni");
        add(__builtin_cpu_supports("avx512bf16"), "avx512bf16");
        return s;
    }();
    return features.c_str();
}

// The namespace is pasted in front of the call, so a kernel needs the same name and signature in
// all three copies, which including one source file gives. The do/while wrapper makes the
// expansion a single statement, so it can be the body of a loop without braces.
#define TESSIVO_DISPATCH(call)                                                                                         \
    do {                                                                                                               \
        switch (width()) {                                                                                             \
        case Width::avx512:                                                                                            \
            avx512::call;                                                                                              \
            break;                                                                                                     \
        case Width::avx2:                                                                                              \
            avx2::call;                                                                                                \
            break;                                                                                                     \
        default:                                                                                                       \
            generic::call;                                                                                             \
        }                                                                                                              \
    } while (0)

// Rows are independent, so they can be split over threads. Small inputs stay on the calling
// thread: 64 rows of 512 values make exactly 32768 and do not start a team, 65 rows do.
void layer_norm(const float* x, float* y, std::int64_t rows, int n, const float* gamma, const float* beta, float eps,
                int threads) {
#pragma omp parallel for num_threads(threads) if (rows * n > 32768)
    for (std::int64_t r = 0; r < rows; ++r)
        TESSIVO_DISPATCH(layer_norm_row(x + r * n, y + r * n, n, gamma, beta, eps));
}

void softmax(float* x, int n) {
    TESSIVO_DISPATCH(softmax_impl(x, n));
}
void log_softmax(float* x, int n) {
    TESSIVO_DISPATCH(log_softmax_impl(x, n));
}
void gelu(float* x, std::int64_t n) {
    TESSIVO_DISPATCH(gelu_impl(x, n));
}
void exp_inplace(float* x, int n) {
    TESSIVO_DISPATCH(exp_inplace_impl(x, n));
}
void dequantize_row(const std::int32_t* acc, const std::int32_t* comp, float inv, const float* wscale,
                    const float* bias, float* out, int n) {
    TESSIVO_DISPATCH(dequantize_row_impl(acc, comp, inv, wscale, bias, out, n));
}
void attend(const float* q, const float* k, std::int64_t ldk, const float* v, std::int64_t ldv, int n, int dh,
            float scale, float* scores, float* out) {
    TESSIVO_DISPATCH(attend_impl(q, k, ldk, v, ldv, n, dh, scale, scores, out));
}
void attend_rows_kt(const float* q, std::int64_t ldq, int rows, const float* kt, const float* v, std::int64_t ldv,
                    int n, int dh, float scale, float* scores, float* out, std::int64_t ldo) {
    TESSIVO_DISPATCH(attend_rows_kt_impl(q, ldq, rows, kt, v, ldv, n, dh, scale, scores, out, ldo));
}
void add_rows(const float* a, const float* b, float* out, int n) {
    TESSIVO_DISPATCH(add_rows_impl(a, b, out, n));
}

void bias_act_residual(float* y, std::int64_t rows, int n, std::int64_t ldy, const float* bias, Activation act,
                       const float* residual, std::int64_t ldr, int threads) {
    // With no bias, activation or residual the result equals y, so the rows need not be touched.
    if (!bias && act == Activation::none && !residual)
        return;
#pragma omp parallel for num_threads(threads) if (rows * n > 32768)
    for (std::int64_t r = 0; r < rows; ++r) {
        // A missing residual is passed on as null for each row; adding the row offset to it would
        // give the row kernel a pointer that no longer tests as null.
        const float* res = residual ? residual + r * ldr : nullptr;
        TESSIVO_DISPATCH(bias_act_residual_row(y + r * ldy, n, bias, act, res));
    }
}

} // namespace tessivo::asr::kernels
