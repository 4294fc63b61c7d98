#pragma once
// Whisper text decoder: token + learned position embeddings, pre-norm layers with causal
// self-attention (key/value cache), cross-attention on the encoder output (keys/values computed
// once per window), feed-forward, final norm and the tied output projection.
// The decoder is immutable and thread-safe; each generation owns a DecoderState.

#include <vector>

#include "asr/layers/dense.h"
#include "asr/layers/feed_forward.h"
#include "asr/layers/layer_norm.h"
#include "asr/layers/self_attention.h"
#include "asr/whisper_runtime.h"

namespace tessivo::asr {

// Per-generation state: self-attention caches per layer and batch row [capacity][d] (a beam that
// continues a hypothesis takes over its rows' buffers, so the cache grows in place), the shared
// cross-attention keys (transposed per head) and values per layer, and the step's buffers.
struct DecoderState {
    int batch = 0;
    int length = 0; // positions already in the cache
    int capacity = 0;
    int frames = 0;
    std::vector<std::vector<std::vector<float>>> self_k, self_v; // [layer][row]
    std::vector<std::vector<float>> cross_kt,
        cross_v; // [layer]: keys per head (blocked, transposed), values [frames][d]
    std::vector<float> x, norm, qkv, attn, q, hidden, sel;
};

class Decoder {
public:
    // int8 weights are quantised and packed on `threads` threads.
    Decoder(const ModelFile& file, const ModelDims& dims, bool int8, int threads = 1);

    DecoderState start(const EncoderOutput& encoded, int capacity, const RunContext& ctx) const;
    // Runs `count` new tokens per batch row (tokens[b * count + i]) at positions state.length...; appends
    // them to the cache. For each (row b, position i) listed in `logit_positions` (as b * count + i),
    // writes the vocabulary logits to logits[n * vocab].
    void forward(DecoderState& state, const int* tokens, int count, const std::vector<int>& logit_positions,
                 float* logits, const RunContext& ctx) const;
    // New batch made of the given rows of the old one (beam reordering / expansion).
    void select(DecoderState& state, const std::vector<int>& rows) const;

    int vocab_size() const { return _vocab; }
    std::size_t bytes() const;

private:
    struct Layer {
        SelfAttention self_attn;
        LayerNorm ln_cross;
        Dense cross_q, cross_kv, cross_out;
        FeedForward ffn;
    };
    int _d = 0, _heads = 0, _vocab = 0, _ctx = 0;
    Dense _embeddings; // [vocab, d]; also the output projection
    Tensor _positions; // [ctx, d]
    std::vector<Layer> _layers;
    LayerNorm _ln_post;
};

} // namespace tessivo::asr
