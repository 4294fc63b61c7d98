#include "asr/kernels/ops.h"

#include <atomic>
#include <cmath>
#include <cstring>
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

namespace {
std::atomic<int> g_forced{-1};
}

Isa best_isa() {
    static const Isa best = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? Isa::avx2 : Isa::generic;
    return best;
}

Isa active_isa() {
    int f = g_forced.load(std::memory_order_relaxed);
    return f < 0 ? best_isa() : static_cast<Isa>(f);
}

Isa force_isa(Isa isa) {
    Isa prev = active_isa();
    if (static_cast<int>(isa) > static_cast<int>(best_isa()))
        isa = best_isa();
    g_forced.store(static_cast<int>(isa));
    return prev;
}

const char* isa_name(Isa isa) { return isa == Isa::avx2 ? "avx2" : "generic"; }

#define TESSIVO_DISPATCH(call)                                                                                         \
    do {                                                                                                               \
        if (active_isa() == Isa::avx2)                                                                                 \
            avx2::call;                                                                                                \
        else                                                                                                           \
            generic::call;                                                                                             \
    } while (0)

void layer_norm(const float* x, float* y, std::int64_t rows, int n, const float* gamma, const float* beta, float eps,
                int threads) {
    const bool use_avx2 = active_isa() == Isa::avx2;
#pragma omp parallel for num_threads(threads) if (rows * n > 32768)
    for (std::int64_t r = 0; r < rows; ++r) {
        if (use_avx2)
            avx2::layer_norm_row(x + r * n, y + r * n, n, gamma, beta, eps);
        else
            generic::layer_norm_row(x + r * n, y + r * n, n, gamma, beta, eps);
    }
}

void softmax(float* x, int n) { TESSIVO_DISPATCH(softmax_impl(x, n)); }
void log_softmax(float* x, int n) { TESSIVO_DISPATCH(log_softmax_impl(x, n)); }
void gelu(float* x, std::int64_t n) { TESSIVO_DISPATCH(gelu_impl(x, n)); }
void exp_inplace(float* x, int n) { TESSIVO_DISPATCH(exp_inplace_impl(x, n)); }

void bias_act_residual(float* y, std::int64_t rows, int n, std::int64_t ldy, const float* bias, Activation act,
                       const float* residual, std::int64_t ldr, int threads) {
    if (!bias && act == Activation::none && !residual)
        return;
    const bool use_avx2 = active_isa() == Isa::avx2;
#pragma omp parallel for num_threads(threads) if (rows * n > 32768)
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* res = residual ? residual + r * ldr : nullptr;
        if (use_avx2)
            avx2::bias_act_residual_row(y + r * ldy, n, bias, act, res);
        else
            generic::bias_act_residual_row(y + r * ldy, n, bias, act, res);
    }
}

} // namespace tessivo::asr::kernels
