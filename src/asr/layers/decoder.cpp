#include "asr/layers/decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "asr/kernels/ops.h"
#include "asr/layers/attention.h"

namespace tessivo::asr {

Decoder::Decoder(const ModelFile& file, const ModelDims& dims, bool int8, int threads)
    : _d(dims.d_model), _heads(dims.decoder_heads), _vocab(dims.vocab_size), _ctx(dims.n_text_ctx) {
    _embeddings = Dense(file, "decoder/embeddings", _vocab, _d, int8, false, threads);
    // The output projection is stored as an alias of the embedding table; a separate one is not supported.
    if (const RawVariable* p = file.find("decoder/projection/weight");
        p && p->data != file.require("decoder/embeddings/weight").data)
        file.fail("'decoder/projection/weight' is not tied to 'decoder/embeddings/weight'");
    if (file.find("decoder/projection/bias"))
        file.fail("'decoder/projection/bias' is not supported");
    _positions = file.to_float("decoder/position_encodings/encodings", {_ctx, _d});
    const int f = 4 * _d;
    for (int i = 0; i < dims.decoder_layers; ++i) {
        const std::string s = "decoder/layer_" + std::to_string(i);
        Layer l;
        l.ln_self = LayerNorm(file, s + "/self_attention/layer_norm", _d);
        l.qkv = Dense(file, s + "/self_attention/linear_0", 3 * _d, _d, int8, true, threads);
        l.self_out = Dense(file, s + "/self_attention/linear_1", _d, _d, int8, true, threads);
        l.ln_cross = LayerNorm(file, s + "/attention/layer_norm", _d);
        l.cross_q = Dense(file, s + "/attention/linear_0", _d, _d, int8, true, threads);
        l.cross_kv = Dense(file, s + "/attention/linear_1", 2 * _d, _d, int8, true, threads);
        l.cross_out = Dense(file, s + "/attention/linear_2", _d, _d, int8, true, threads);
        l.ln_ffn = LayerNorm(file, s + "/ffn/layer_norm", _d);
        l.fc1 = Dense(file, s + "/ffn/linear_0", f, _d, int8, true, threads);
        l.fc2 = Dense(file, s + "/ffn/linear_1", _d, f, int8, true, threads);
        _layers.push_back(std::move(l));
    }
    _ln_post = LayerNorm(file, "decoder/layer_norm", _d);
}

std::size_t Decoder::bytes() const {
    std::size_t n = _embeddings.bytes() + _positions.bytes() + _ln_post.bytes();
    for (const auto& l : _layers)
        n += l.ln_self.bytes() + l.qkv.bytes() + l.self_out.bytes() + l.ln_cross.bytes() + l.cross_q.bytes() +
             l.cross_kv.bytes() + l.cross_out.bytes() + l.ln_ffn.bytes() + l.fc1.bytes() + l.fc2.bytes();
    return n;
}

DecoderState Decoder::start(const EncoderOutput& encoded, int capacity, const RunContext& ctx) const {
    if (encoded.d_model != _d || encoded.frames <= 0 ||
        encoded.data.size() != static_cast<size_t>(encoded.frames) * encoded.d_model)
        throw AsrError("decoder: encoder output has d_model " + std::to_string(encoded.d_model) + ", expected " +
                       std::to_string(_d));
    DecoderState st;
    st.batch = 1;
    st.capacity = std::min(capacity, _ctx);
    st.frames = encoded.frames;
    const size_t per = static_cast<size_t>(st.capacity) * _d;
    st.self_k.assign(_layers.size(), std::vector<float>(per));
    st.self_v.assign(_layers.size(), std::vector<float>(per));
    st.cross_kv.resize(_layers.size());
    for (size_t i = 0; i < _layers.size(); ++i) {
        st.cross_kv[i].resize(static_cast<size_t>(encoded.frames) * 2 * _d);
        _layers[i].cross_kv.forward(encoded.data.data(), encoded.frames, _d, st.cross_kv[i].data(), 2 * _d,
                                    kernels::Activation::none, nullptr, 0, ctx);
    }
    return st;
}

void Decoder::select(DecoderState& state, const std::vector<int>& rows) const {
    const size_t per = static_cast<size_t>(state.capacity) * _d;
    const size_t used = static_cast<size_t>(state.length) * _d;
    bool identity = rows.size() == static_cast<size_t>(state.batch);
    for (size_t r = 0; identity && r < rows.size(); ++r)
        identity = rows[r] == static_cast<int>(r);
    if (!identity) {
        for (size_t l = 0; l < _layers.size(); ++l) {
            for (auto* cache : {&state.self_k[l], &state.self_v[l]}) {
                // Reused scratch: resizing an already large buffer does not clear it again.
                state.scratch.resize(std::max(state.scratch.size(), rows.size() * per));
                for (size_t r = 0; r < rows.size(); ++r)
                    std::memcpy(state.scratch.data() + r * per, cache->data() + static_cast<size_t>(rows[r]) * per,
                                used * sizeof(float));
                cache->swap(state.scratch);
                cache->resize(rows.size() * per);
            }
        }
    }
    state.batch = static_cast<int>(rows.size());
}

void Decoder::forward(DecoderState& state, const int* tokens, int count, const std::vector<int>& logit_positions,
                      float* logits, const RunContext& ctx) const {
    const int b = state.batch;
    const int d = _d;
    const int dh = d / _heads;
    const int start = state.length;
    if (start + count > state.capacity)
        throw AsrError("decoder: sequence longer than " + std::to_string(state.capacity) + " positions");
    const int rows = b * count;
    for (int i = 0; i < rows; ++i)
        if (tokens[i] < 0 || tokens[i] >= _vocab)
            throw AsrError("decoder: token id " + std::to_string(tokens[i]) + " outside the vocabulary");

    std::vector<float> x(static_cast<size_t>(rows) * d);
    const float* pos = _positions.data<float>();
    for (int r = 0; r < rows; ++r) {
        float* xr = x.data() + static_cast<size_t>(r) * d;
        _embeddings.weight_row(tokens[r], xr);
        const float* p = pos + static_cast<size_t>(start + r % count) * d;
        for (int j = 0; j < d; ++j)
            xr[j] += p[j];
    }
    std::vector<float> norm(static_cast<size_t>(rows) * d), qkv(static_cast<size_t>(rows) * 3 * d);
    std::vector<float> attn(static_cast<size_t>(rows) * d), q(static_cast<size_t>(rows) * d);
    std::vector<float> hidden(static_cast<size_t>(rows) * 4 * d);
    const size_t per = static_cast<size_t>(state.capacity) * d;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));

    for (size_t li = 0; li < _layers.size(); ++li) {
        const Layer& l = _layers[li];
        l.ln_self.forward(x.data(), norm.data(), rows, ctx.threads);
        l.qkv.forward(norm.data(), rows, d, qkv.data(), 3 * d, kernels::Activation::none, nullptr, 0, ctx);
        float* kc = state.self_k[li].data();
        float* vc = state.self_v[li].data();
        for (int r = 0; r < rows; ++r) {
            const size_t dst = (r / count) * per + static_cast<size_t>(start + r % count) * d;
            std::memcpy(kc + dst, qkv.data() + static_cast<size_t>(r) * 3 * d + d, d * sizeof(float));
            std::memcpy(vc + dst, qkv.data() + static_cast<size_t>(r) * 3 * d + 2 * d, d * sizeof(float));
        }
        // Causal self-attention over the cache.
#pragma omp parallel for num_threads(ctx.threads) collapse(2) if (rows * _heads > 8 && start + count > 32)
        for (int r = 0; r < rows; ++r)
            for (int h = 0; h < _heads; ++h) {
                const int n = start + r % count + 1;
                const float* qr = qkv.data() + static_cast<size_t>(r) * 3 * d + h * dh;
                const float* kb = kc + (r / count) * per + h * dh;
                const float* vb = vc + (r / count) * per + h * dh;
                std::vector<float> s(n);
                for (int t = 0; t < n; ++t) {
                    const float* kt = kb + static_cast<size_t>(t) * d;
                    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                    int j = 0;
                    for (; j + 8 <= dh; j += 8)
                        for (int u = 0; u < 8; ++u)
                            acc[u] += qr[j + u] * kt[j + u];
                    float sum = 0.0f;
                    for (; j < dh; ++j)
                        sum += qr[j] * kt[j];
                    for (int u = 0; u < 8; ++u)
                        sum += acc[u];
                    s[t] = sum * scale;
                }
                kernels::softmax(s.data(), n);
                float* o = attn.data() + static_cast<size_t>(r) * d + h * dh;
                std::fill(o, o + dh, 0.0f);
                for (int t = 0; t < n; ++t) {
                    const float* vt = vb + static_cast<size_t>(t) * d;
                    for (int j = 0; j < dh; ++j)
                        o[j] += s[t] * vt[j];
                }
            }
        l.self_out.forward(attn.data(), rows, d, x.data(), d, kernels::Activation::none, x.data(), d, ctx);

        l.ln_cross.forward(x.data(), norm.data(), rows, ctx.threads);
        l.cross_q.forward(norm.data(), rows, d, q.data(), d, kernels::Activation::none, nullptr, 0, ctx);
        const float* kv = state.cross_kv[li].data();
        attention_full(q.data(), d, kv, 2 * d, kv + d, 2 * d, rows, state.frames, _heads, dh, attn.data(), d,
                       ctx.threads);
        l.cross_out.forward(attn.data(), rows, d, x.data(), d, kernels::Activation::none, x.data(), d, ctx);

        l.ln_ffn.forward(x.data(), norm.data(), rows, ctx.threads);
        l.fc1.forward(norm.data(), rows, d, hidden.data(), 4 * d, kernels::Activation::gelu, nullptr, 0, ctx);
        l.fc2.forward(hidden.data(), rows, 4 * d, x.data(), d, kernels::Activation::none, x.data(), d, ctx);
    }
    state.length = start + count;
    if (logit_positions.empty())
        return;
    std::vector<float> sel(logit_positions.size() * d);
    for (size_t i = 0; i < logit_positions.size(); ++i)
        std::memcpy(sel.data() + i * d, x.data() + static_cast<size_t>(logit_positions[i]) * d, d * sizeof(float));
    _ln_post.forward(sel.data(), sel.data(), static_cast<std::int64_t>(logit_positions.size()), ctx.threads);
    _embeddings.forward(sel.data(), static_cast<std::int64_t>(logit_positions.size()), d, logits, _vocab,
                        kernels::Activation::none, nullptr, 0, ctx);
}

} // namespace tessivo::asr
