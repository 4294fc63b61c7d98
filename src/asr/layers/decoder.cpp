/*
 * Runs a Transformer text decoder step by step, with cached keys and values so that earlier tokens
 * are not recomputed. start() projects the encoder output into per-layer cross-attention caches
 * and allocates self-attention caches for one hypothesis; forward() then appends tokens to every
 * hypothesis, and select() reorders, duplicates or drops hypotheses between steps. The Decoder
 * holds just the weights, while everything that changes lives in the DecoderState passed in,
 * including the scratch buffers, so a state must not be used by two calls at once. The embedding
 * table serves both to look up tokens and to compute logits.
 */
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
    for (int i = 0; i < dims.decoder_layers; ++i) {
        const std::string s = "decoder/layer_" + std::to_string(i);
        Layer l;
        l.self_attn = SelfAttention(file, s, _d, int8, threads);
        l.ln_cross = LayerNorm(file, s + "/attention/layer_norm", _d);
        l.cross_q = Dense(file, s + "/attention/linear_0", _d, _d, int8, true, threads);
        // One projection yields both caches: the first _d outputs of a row are its keys and the
        // next _d its values, which start() separates.
        l.cross_kv = Dense(file, s + "/attention/linear_1", 2 * _d, _d, int8, true, threads);
        l.cross_out = Dense(file, s + "/attention/linear_2", _d, _d, int8, true, threads);
        l.ffn = FeedForward(file, s, _d, int8, threads);
        _layers.push_back(std::move(l));
    }
    _ln_post = LayerNorm(file, "decoder/layer_norm", _d);
}

std::size_t Decoder::bytes() const {
    std::size_t n = _embeddings.bytes() + _positions.bytes() + _ln_post.bytes();
    for (const auto& l : _layers)
        n += l.self_attn.bytes() + l.ln_cross.bytes() + l.cross_q.bytes() + l.cross_kv.bytes() + l.cross_out.bytes() +
             l.ffn.bytes();
    return n;
}

// Prepares the state for one encoder output. The cross-attention caches depend only on the audio
// frames, so they are computed here once per layer and read by each forward() call, shared by all
// hypotheses.
DecoderState Decoder::start(const EncoderOutput& encoded, int capacity, const RunContext& ctx) const {
    if (encoded.d_model != _d || encoded.frames <= 0 ||
        encoded.data.size() != static_cast<size_t>(encoded.frames) * encoded.d_model)
        throw AsrError("decoder: encoder output has d_model " + std::to_string(encoded.d_model) + ", expected " +
                       std::to_string(_d));
    DecoderState st;
    st.batch = 1;
    // The position table has _ctx rows, so a larger capacity would let forward() read past its
    // end.
    st.capacity = std::min(capacity, _ctx);
    st.frames = encoded.frames;
    const size_t per = static_cast<size_t>(st.capacity) * _d;
    st.self_k.assign(_layers.size(), std::vector<std::vector<float>>(1, std::vector<float>(per)));
    st.self_v.assign(_layers.size(), std::vector<std::vector<float>>(1, std::vector<float>(per)));
    st.cross_kt.resize(_layers.size());
    st.cross_v.resize(_layers.size());
    const int frames = encoded.frames, dh = _d / _heads;
    std::vector<float> kv(static_cast<size_t>(frames) * 2 * _d);
    for (size_t i = 0; i < _layers.size(); ++i) {
        _layers[i].cross_kv.forward(encoded.data.data(), frames, _d, kv.data(), 2 * _d, kernels::Activation::none,
                                    nullptr, 0, ctx);
        // Keys per head in blocks of 64 frames, transposed (a step's scores are unit-stride sums over
        // contiguous memory), values as rows.
        auto& kt = st.cross_kt[i];
        auto& v = st.cross_v[i];
        const std::int64_t per_head = kernels::attention_keys_size(frames, dh);
        // Zeroing clears the padding in the last 64-key block of each head, including when frames
        // is not a multiple of 64; only real frames are written below.
        kt.assign(static_cast<size_t>(_heads * per_head), 0.0f);
        v.resize(static_cast<size_t>(frames) * _d);
#pragma omp parallel for num_threads(ctx.threads) if (frames * _d > 65536)
        for (int h = 0; h < _heads; ++h)
            for (int t = 0; t < frames; ++t) {
                // Points at the head's keys in row t; its values lie _d floats further on. With _d
                // = 512 and 8 heads of 64, head 2 has its keys at 128 and its values at 640. Heads
                // write separate key blocks and separate columns of v, so they can run in
                // parallel.
                const float* src = kv.data() + static_cast<size_t>(t) * 2 * _d + h * dh;
                kernels::store_attention_key(kt.data() + h * per_head, t, dh, src);
                std::memcpy(v.data() + static_cast<size_t>(t) * _d + h * dh, src + _d, dh * sizeof(float));
            }
    }
    return st;
}

// Makes new row r continue old row rows[r], for the keys and values of each layer. The number of
// rows may grow or shrink, as when one prompt row becomes several beams, but each entry must index
// an existing row. Length and cross-attention caches are left alone. For old buffers A, B, C and
// rows {0, 0, 2}, rows 0 and 2 take over A and C, and row 1 copies A into B.
void Decoder::select(DecoderState& state, const std::vector<int>& rows) const {
    const size_t per = static_cast<size_t>(state.capacity) * _d;
    const size_t used = static_cast<size_t>(state.length) * _d;
    for (auto* caches : {&state.self_k, &state.self_v})
        for (auto& layer : *caches) {
            // The first row continuing a hypothesis takes its buffer; further ones copy it into a buffer
            // no longer needed (or a new one).
            std::vector<std::vector<float>> next(rows.size());
            std::vector<int> first(layer.size(), -1);
            // Claims buffers for the whole batch before anything is copied. Otherwise a duplicate
            // could overwrite a buffer that a later row still has to continue.
            for (size_t r = 0; r < rows.size(); ++r)
                if (first[rows[r]] < 0) {
                    first[rows[r]] = static_cast<int>(r);
                    next[r] = std::move(layer[rows[r]]);
                }
            size_t spare = 0;
            for (size_t r = 0; r < rows.size(); ++r) {
                if (first[rows[r]] == static_cast<int>(r))
                    continue;
                // Buffers taken over above have been moved out and no longer hold per floats, so
                // the size test skips them. Advancing spare past a used buffer keeps it from being
                // handed out twice.
                while (spare < layer.size() && layer[spare].size() != per)
                    ++spare;
                if (spare < layer.size())
                    next[r] = std::move(layer[spare++]);
                else
                    next[r].resize(per);
                // The source is read from next, since the original has already moved there. Only
                // the first length positions hold data; the rest is written by later forward()
                // calls.
                std::memcpy(next[r].data(), next[first[rows[r]]].data(), used * sizeof(float));
            }
            layer = std::move(next);
        }
    state.batch = static_cast<int>(rows.size());
}

// Appends count tokens to each of the b hypotheses. tokens lists all of hypothesis 0 first, then
// hypothesis 1, so flat row r belongs to hypothesis r / count at position start + r % count; with
// count = 3, row 4 is the second new token of hypothesis 1. logit_positions holds such flat row
// indices, and logits receives _vocab floats for each, in the order given.
void Decoder::forward(DecoderState& state, const int* tokens, int count, const std::vector<int>& logit_positions,
                      float* logits, const RunContext& ctx) const {
    const int b = state.batch;
    const int d = _d;
    const int dh = d / _heads;
    const int start = state.length;
    // This check and the token check run before anything is written, so a rejected call leaves the
    // caches and length as they were. Token ids index the embedding table, hence the range test.
    if (start + count > state.capacity)
        throw AsrError("decoder: sequence longer than " + std::to_string(state.capacity) + " positions");
    const int rows = b * count;
    for (int i = 0; i < rows; ++i)
        if (tokens[i] < 0 || tokens[i] >= _vocab)
            throw AsrError("decoder: token id " + std::to_string(tokens[i]) + " outside the vocabulary");

    state.x.resize(static_cast<size_t>(rows) * d);
    float* x = state.x.data();
    const float* pos = _positions.data<float>();
    for (int r = 0; r < rows; ++r) {
        float* xr = x + static_cast<size_t>(r) * d;
        _embeddings.weight_row(tokens[r], xr);
        const float* p = pos + static_cast<size_t>(start + r % count) * d;
        for (int j = 0; j < d; ++j)
            xr[j] += p[j];
    }
    for (auto* buf : {&state.norm, &state.attn, &state.q})
        buf->resize(static_cast<size_t>(rows) * d);
    // The scratch buffers live in the state so that later steps can reuse their memory. A row of
    // qkv holds query, key and value, d floats each.
    state.qkv.resize(static_cast<size_t>(rows) * 3 * d);
    state.hidden.resize(static_cast<size_t>(rows) * 4 * d);
    float* norm = state.norm.data();
    float* qkv = state.qkv.data();
    float* attn = state.attn.data();
    float* q = state.q.data();
    float* hidden = state.hidden.data();
    const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
    const int tasks = rows * _heads;
    const bool parallel_self =
        ctx.threads > 1 && tasks > 1 && static_cast<std::int64_t>(tasks) * (start + count) * dh > 65536;

    for (size_t li = 0; li < _layers.size(); ++li) {
        const Layer& l = _layers[li];
        l.self_attn.project(x, rows, norm, qkv, ctx);
        auto& kc = state.self_k[li];
        auto& vc = state.self_v[li];
        // The new keys and values of all rows enter the cache before any attention runs, because a
        // token also attends to itself and to the tokens ahead of it in the same call.
        for (int r = 0; r < rows; ++r) {
            const size_t dst = static_cast<size_t>(start + r % count) * d;
            std::memcpy(kc[r / count].data() + dst, qkv + static_cast<size_t>(r) * 3 * d + d, d * sizeof(float));
            std::memcpy(vc[r / count].data() + dst, qkv + static_cast<size_t>(r) * 3 * d + 2 * d, d * sizeof(float));
        }
        // Causal self-attention over the cache, one fused (row, head) task each.
#pragma omp parallel num_threads(ctx.threads) if (parallel_self)
        {
            thread_local std::vector<float> scores;
            scores.resize(static_cast<size_t>(start) + static_cast<size_t>(count));
#pragma omp for schedule(static)
            for (int task = 0; task < tasks; ++task) {
                const int r = task / _heads, h = task % _heads;
                // Causality comes from the number of keys read, not from a mask. With 4 cached
                // positions and 3 new tokens, the new ones see 5, 6 and 7 keys, although the cache
                // already holds all 7.
                const int n = start + r % count + 1;
                kernels::attend(qkv + static_cast<size_t>(r) * 3 * d + h * dh, kc[r / count].data() + h * dh, d,
                                vc[r / count].data() + h * dh, d, n, dh, scale, scores.data(),
                                attn + static_cast<size_t>(r) * d + h * dh);
            }
        }
        l.self_attn.add_output(attn, rows, x, ctx);

        l.ln_cross.forward(x, norm, rows, ctx.threads);
        l.cross_q.forward(norm, rows, d, q, d, kernels::Activation::none, nullptr, 0, ctx);
        cross_attention(q, rows, state.cross_kt[li].data(), state.cross_v[li].data(), state.frames, _heads, dh, attn,
                        ctx.threads);
        // x is both the output and the residual, so the projected result is added onto the running
        // hidden states in place.
        l.cross_out.forward(attn, rows, d, x, d, kernels::Activation::none, x, d, ctx);

        l.ffn.forward(x, rows, norm, hidden, ctx);
    }
    // Advances only after the last layer, since each layer must write its cache at the same start
    // position.
    state.length = start + count;
    // Without requested positions the call just fills the caches, which skips the costly
    // projection onto the vocabulary.
    if (logit_positions.empty())
        return;
    // Gathers the requested rows into one contiguous block, so the final norm and the vocabulary
    // projection run on those rows alone. For a long prompt where just the last token matters,
    // that is one row instead of all.
    state.sel.resize(logit_positions.size() * d);
    float* sel = state.sel.data();
    for (size_t i = 0; i < logit_positions.size(); ++i)
        std::memcpy(sel + i * d, x + static_cast<size_t>(logit_positions[i]) * d, d * sizeof(float));
    _ln_post.forward(sel, sel, static_cast<std::int64_t>(logit_positions.size()), ctx.threads);
    _embeddings.forward(sel, static_cast<std::int64_t>(logit_positions.size()), d, logits, _vocab,
                        kernels::Activation::none, nullptr, 0, ctx);
}

} // namespace tessivo::asr
