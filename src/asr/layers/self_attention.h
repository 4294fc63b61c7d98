#pragma once
// The weights of an encoder or decoder layer's pre-norm self-attention and the steps around the
// attention itself, which the encoder (all frames at once) and the decoder (a few rows over a cache)
// do their own way. Immutable after load; thread-safe.

#include <string>

#include "asr/layers/dense.h"
#include "asr/layers/layer_norm.h"

namespace tessivo::asr {

class SelfAttention {
public:
    SelfAttention() = default;
    // Reads `<layer>/self_attention/layer_norm`, `.../linear_0` (queries, keys and values: [3 d, d])
    // and `.../linear_1` (the output: [d, d]).
    SelfAttention(const ModelFile& file, const std::string& layer, int d, bool int8, int threads)
        : _d(d), _ln(file, layer + "/self_attention/layer_norm", d),
          _qkv(file, layer + "/self_attention/linear_0", 3 * d, d, int8, true, threads),
          _out(file, layer + "/self_attention/linear_1", d, d, int8, true, threads) {}

    // qkv[rows, 3 d] = the queries, keys and values of LN(x[rows, d]); norm[rows, d] is scratch.
    void project(const float* x, std::int64_t rows, float* norm, float* qkv, const RunContext& ctx) const {
        _ln.forward(x, norm, rows, ctx.threads);
        _qkv.forward(norm, rows, _d, qkv, 3 * _d, kernels::Activation::none, nullptr, 0, ctx);
    }
    // x[rows, d] += the output projection of the attention's result attn[rows, d].
    void add_output(const float* attn, std::int64_t rows, float* x, const RunContext& ctx) const {
        _out.forward(attn, rows, _d, x, _d, kernels::Activation::none, x, _d, ctx);
    }
    std::size_t bytes() const { return _ln.bytes() + _qkv.bytes() + _out.bytes(); }

private:
    int _d = 0;
    LayerNorm _ln;
    Dense _qkv, _out;
};

} // namespace tessivo::asr
