#pragma once
// The pre-norm feed-forward block of an encoder or decoder layer: x += W2 GELU(W1 LN(x) + b1) + b2,
// hidden width 4 d. Immutable after load; forward() is thread-safe.

#include <string>

#include "asr/layers/dense.h"
#include "asr/layers/layer_norm.h"

namespace tessivo::asr {

class FeedForward {
public:
    FeedForward() = default;
    // Reads `<layer>/ffn/layer_norm`, `<layer>/ffn/linear_0` [4 d, d] and `<layer>/ffn/linear_1` [d, 4 d].
    FeedForward(const ModelFile& file, const std::string& layer, int d, bool int8, int threads)
        : _d(d), _ln(file, layer + "/ffn/layer_norm", d),
          _fc1(file, layer + "/ffn/linear_0", 4 * d, d, int8, true, threads),
          _fc2(file, layer + "/ffn/linear_1", d, 4 * d, int8, true, threads) {}

    // x[rows, d] += the block's output; norm[rows, d] and hidden[rows, 4 d] are scratch.
    void forward(float* x, std::int64_t rows, float* norm, float* hidden, const RunContext& ctx) const {
        _ln.forward(x, norm, rows, ctx.threads);
        _fc1.forward(norm, rows, _d, hidden, 4 * _d, kernels::Activation::gelu, nullptr, 0, ctx);
        _fc2.forward(hidden, rows, 4 * _d, x, _d, kernels::Activation::none, x, _d, ctx);
    }
    std::size_t bytes() const { return _ln.bytes() + _fc1.bytes() + _fc2.bytes(); }

private:
    int _d = 0;
    LayerNorm _ln;
    Dense _fc1, _fc2;
};

} // namespace tessivo::asr
