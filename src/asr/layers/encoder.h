#pragma once
// Whisper audio encoder: two convolutions with GELU, sinusoidal positions, pre-norm self-attention
// layers and a final norm. Immutable after load; forward() is thread-safe.

#include <vector>

#include "asr/layers/feed_forward.h"
#include "asr/layers/layer_norm.h"
#include "asr/layers/self_attention.h"
#include "asr/whisper_runtime.h"

namespace tessivo::asr {

class Encoder {
public:
    // int8 weights are quantised and packed on `threads` threads.
    Encoder(const ModelFile& file, const ModelDims& dims, bool int8, int threads = 1);
    // window: [n_mels, T] with T even and T / 2 <= n_audio_ctx.
    EncoderOutput forward(const Features& window, const RunContext& ctx) const;
    std::size_t bytes() const;

private:
    struct Layer {
        SelfAttention self_attn;
        FeedForward ffn;
    };
    int _d = 0, _heads = 0, _mels = 0, _ctx = 0;
    Tensor _conv1_w, _conv2_w; // [d, 3 * in], columns ordered (tap, channel)
    std::vector<float> _conv1_b, _conv2_b;
    Tensor _positions; // [ctx, d]
    std::vector<Layer> _layers;
    LayerNorm _ln_post;
};

} // namespace tessivo::asr
