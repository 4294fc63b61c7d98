/*
 * Turns a window of mel features into half as many encoded frames. The input is transposed to
 * time-major order, a stride-1 convolution widens it to the model width, and a stride-2
 * convolution halves the time axis straight into the output buffer. After the positions are added,
 * each layer updates that buffer in place through attention and then feed-forward, and a last
 * normalisation finishes it. Scratch buffers are local to the call and reused from layer to layer,
 * so the loaded weights are only read.
 */
#include "asr/layers/encoder.h"

#include <cstring>

#include "asr/layers/attention.h"

namespace tessivo::asr {

namespace {

// File layout [out, in, 3] -> [out, 3 * in] with columns (tap, channel).
Tensor conv_weight(const ModelFile& file, const std::string& name, int out, int in) {
    // The new column order must match the rows conv_gelu gathers, which hold all channels of tap
    // 0, then tap 1, then tap 2. With in = 80, channel 5 of tap 2 moves from column 5 * 3 + 2 = 17
    // to column 2 * 80 + 5 = 165.
    Tensor w = file.to_float(name, {out, in, 3});
    Tensor r(DType::float32, {out, 3 * static_cast<std::int64_t>(in)});
    const float* src = w.data<float>();
    float* dst = r.data<float>();
    for (int o = 0; o < out; ++o)
        for (int c = 0; c < in; ++c)
            for (int t = 0; t < 3; ++t)
                dst[(static_cast<size_t>(o) * 3 + t) * in + c] = src[(static_cast<size_t>(o) * in + c) * 3 + t];
    return r;
}

std::vector<float> vec(const ModelFile& file, const std::string& name, int n) {
    Tensor t = file.to_float(name, {n});
    return {t.data<float>(), t.data<float>() + n};
}

// y[t_out, d] = GELU(conv(x) + b) for a kernel-3, padding-1 convolution over time-major x[t_in, c].
void conv_gelu(const float* x, int t_in, int c, int stride, const Tensor& w, const std::vector<float>& b, float* y,
               int t_out, const RunContext& ctx) {
    // Lays the three input frames under each output step side by side in one row, which turns the
    // whole convolution into a single matrix multiply. Each loop iteration writes its own row, so
    // the parallel threads do not overlap.
    const int d = static_cast<int>(w.dim(0));
    std::vector<float> cols(static_cast<size_t>(t_out) * 3 * c);
#pragma omp parallel for num_threads(ctx.threads)
    for (int t = 0; t < t_out; ++t) {
        float* row = cols.data() + static_cast<size_t>(t) * 3 * c;
        for (int tap = 0; tap < 3; ++tap) {
            // At stride 2, step 0 reads frames -1, 0 and 1, and step 1 reads 1, 2 and 3. Frames
            // outside the input count as zeros. At stride 1 both ends need this; at stride 2 with
            // an even t_in and half as many outputs, the last step ends exactly on frame t_in - 1,
            // so only the start does.
            const int src = t * stride + tap - 1;
            if (src < 0 || src >= t_in)
                std::memset(row + tap * c, 0, sizeof(float) * c);
            else
                std::memcpy(row + tap * c, x + static_cast<size_t>(src) * c, sizeof(float) * c);
        }
    }
    const double t0 = ctx.gemm_seconds ? now_seconds() : 0.0;
    kernels::sgemm(true, t_out, d, 3 * c, 1.0f, cols.data(), 3 * c, w.data<float>(), 3 * c, 0.0f, y, d, ctx.threads);
    if (ctx.gemm_seconds)
        *ctx.gemm_seconds += now_seconds() - t0;
    kernels::bias_act_residual(y, t_out, d, d, b.data(), kernels::Activation::gelu, nullptr, 0, ctx.threads);
}

} // namespace

// The int8 choice reaches only the attention and feed-forward weights; both convolutions stay in
// float32.
Encoder::Encoder(const ModelFile& file, const ModelDims& dims, bool int8, int threads)
    : _d(dims.d_model), _heads(dims.encoder_heads), _mels(dims.n_mels), _ctx(dims.n_audio_ctx) {
    _conv1_w = conv_weight(file, "encoder/conv1/weight", _d, _mels);
    _conv1_b = vec(file, "encoder/conv1/bias", _d);
    _conv2_w = conv_weight(file, "encoder/conv2/weight", _d, _d);
    _conv2_b = vec(file, "encoder/conv2/bias", _d);
    _positions = file.to_float("encoder/position_encodings/encodings", {_ctx, _d});
    for (int i = 0; i < dims.encoder_layers; ++i) {
        const std::string s = "encoder/layer_" + std::to_string(i);
        _layers.push_back({SelfAttention(file, s, _d, int8, threads), FeedForward(file, s, _d, int8, threads)});
    }
    _ln_post = LayerNorm(file, "encoder/layer_norm", _d);
}

std::size_t Encoder::bytes() const {
    std::size_t n = _conv1_w.bytes() + _conv2_w.bytes() + _positions.bytes() + _ln_post.bytes();
    for (const auto& l : _layers)
        n += l.self_attn.bytes() + l.ffn.bytes();
    return n;
}

EncoderOutput Encoder::forward(const Features& window, const RunContext& ctx) const {
    if (window.n_mels != _mels)
        throw AsrError("encode: the window has " + std::to_string(window.n_mels) + " mel bins, the model expects " +
                       std::to_string(_mels));
    const int t_in = window.frames;
    // An even count makes t_in / 2 exact for the stride-2 convolution, and the upper limit keeps
    // the position table long enough. With _ctx = 1500, 3000 frames pass while 3001 and 3002 are
    // refused. The size test protects the transposition below, which indexes the data by n_mels
    // and frames.
    if (t_in < 2 || t_in % 2 != 0 || t_in / 2 > _ctx ||
        window.data.size() != static_cast<size_t>(window.n_mels) * window.frames)
        throw AsrError("encode: invalid window of " + std::to_string(t_in) + " frames (expected an even count up to " +
                       std::to_string(2 * _ctx) + ")");
    const int t = t_in / 2;
    const int d = _d;

    // Time-major input for the convolution's im2col.
    std::vector<float> x_in(static_cast<size_t>(t_in) * _mels);
    for (int m = 0; m < _mels; ++m)
        for (int i = 0; i < t_in; ++i)
            x_in[static_cast<size_t>(i) * _mels + m] = window.data[static_cast<size_t>(m) * t_in + i];
    std::vector<float> h1(static_cast<size_t>(t_in) * d);
    conv_gelu(x_in.data(), t_in, _mels, 1, _conv1_w, _conv1_b, h1.data(), t_in, ctx);

    EncoderOutput out;
    out.frames = t;
    out.d_model = d;
    out.data.resize(static_cast<size_t>(t) * d);
    // x points into out.data, which must not be resized from here on, since everything below
    // writes through this pointer.
    float* x = out.data.data();
    conv_gelu(h1.data(), t_in, d, 2, _conv2_w, _conv2_b, x, t, ctx);
    const float* pos = _positions.data<float>();
    // A window shorter than the full context uses just the first t rows of the position table.
    for (size_t i = 0; i < static_cast<size_t>(t) * d; ++i)
        x[i] += pos[i];

    std::vector<float> norm(static_cast<size_t>(t) * d);
    std::vector<float> qkv(static_cast<size_t>(t) * 3 * d);
    std::vector<float> attn(static_cast<size_t>(t) * d);
    std::vector<float> hidden(static_cast<size_t>(t) * 4 * d);
    const int dh = d / _heads;
    for (const auto& l : _layers) {
        l.self_attn.project(x, t, norm.data(), qkv.data(), ctx);
        const double ta = ctx.attention_seconds ? now_seconds() : 0.0;
        // Queries, keys and values sit side by side in each row of qkv, hence the offsets 0, d and
        // 2 * d with a common stride of 3 * d. For d = 512, the keys of row 1 start at 1536 + 512
        // = 2048.
        attention_full(qkv.data(), 3 * d, qkv.data() + d, 3 * d, qkv.data() + 2 * d, 3 * d, t, t, _heads, dh,
                       attn.data(), d, ctx.threads);
        if (ctx.attention_seconds)
            *ctx.attention_seconds += now_seconds() - ta;
        // Adds to x in place, so the feed-forward block that follows sees the attention's result;
        // swapping the two would change the model's output.
        l.self_attn.add_output(attn.data(), t, x, ctx);
        l.ffn.forward(x, t, norm.data(), hidden.data(), ctx);
    }
    _ln_post.forward(x, x, t, ctx.threads);
    return out;
}

} // namespace tessivo::asr
