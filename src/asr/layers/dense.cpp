/*
 * Loads one linear layer's weight and bias and applies them to batches of rows. The constructor
 * fills either the packed int8 matrix or the float matrix, and the flag kept from it later steers
 * the size, row lookup and multiply down the matching branch. A float16, float32 or bfloat16
 * weight bound for int8 is converted one row at a time, while one already stored as int8 must come
 * with its scales. Multiplying changes no member, and its scratch buffers belong to the calling
 * thread.
 */
#include "asr/layers/dense.h"

#include <chrono>
#include <cmath>
#include <cstring>

namespace tessivo::asr {

// Reads a monotonic clock, so a difference between two calls is not disturbed by changes to the
// system time; only differences mean anything.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Dense::Dense(const ModelFile& file, const std::string& scope, int out, int in, bool int8, bool with_bias, int threads)
    : _out(out), _in(in), _int8(int8) {
    const std::string wname = scope + "/weight";
    const RawVariable& raw = file.require(wname);
    // The code below computes byte offsets from out and in alone, so the stored shape must match
    // before any data is read.
    if (raw.shape != std::vector<std::int64_t>{out, in})
        file.fail("variable '" + wname + "' has the wrong shape for a [" + std::to_string(out) + ", " +
                  std::to_string(in) + "] linear layer");
    if (int8) {
        if (raw.dtype == DType::int8) {
            const RawVariable* s = file.find(wname + "_scale");
            if (!s || s->dtype != DType::float32 || s->numel() != out)
                file.fail("int8 variable '" + wname + "' needs a float32 '" + wname + "_scale' with " +
                          std::to_string(out) + " values");
            std::vector<float> scale(out);
            std::memcpy(scale.data(), s->data, scale.size() * 4);
            // The negated comparison also catches NaN, which would slip through a plain v <= 0
            // test; isfinite then rejects infinity.
            for (float v : scale)
                if (!(v > 0.0f) || !std::isfinite(v))
                    file.fail("variable '" + wname + "_scale' holds an invalid scale");
            // The file's bytes are unaligned; the packing reads them row by row.
            _q = kernels::PackedInt8(reinterpret_cast<const std::int8_t*>(raw.data), scale.data(), out, in);
        } else {
            // Straight from the mapped file, row by row: no float copy of the matrix.
            const std::uint8_t* data = raw.data;
            const DType dtype = raw.dtype;
            if (dtype != DType::float16 && dtype != DType::float32 && dtype != DType::bfloat16)
                file.fail("variable '" + wname + "' has a type that cannot be quantised");
            // Fetches row j as floats and captures only values. With in = 4 and j = 2, first is 8,
            // so a 2-byte type starts at byte 16 and float32 at byte 32.
            auto row = [data, dtype, in](int j, float* dst) {
                const std::size_t first = static_cast<std::size_t>(j) * in;
                if (dtype == DType::float16) {
                    kernels::half_to_float_row(data + 2 * first, dst, in);
                } else if (dtype == DType::float32) {
                    std::memcpy(dst, data + 4 * first, sizeof(float) * in);
                } else {
                    // A bfloat16 is the upper half of a float32, so shifting it up 16 bits
                    // converts it exactly: 0x3F80 becomes 0x3F800000, which is 1.0. The memcpy
                    // calls cope with unaligned file data.
                    for (int i = 0; i < in; ++i) {
                        std::uint16_t h;
                        std::memcpy(&h, data + 2 * (first + i), 2);
                        const std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
                        std::memcpy(dst + i, &bits, 4);
                    }
                }
            };
            _q = kernels::PackedInt8::quantize(row, out, in, file.binary_version() >= 5, threads);
        }
    } else {
        _w = file.to_float(wname);
    }
    if (with_bias) {
        Tensor b = file.to_float(scope + "/bias", {out});
        _bias.assign(b.data<float>(), b.data<float>() + out);
    }
}

std::size_t Dense::bytes() const {
    return (_int8 ? _q.bytes() : _w.bytes()) + _bias.size() * 4;
}

// For an int8 layer the row is rebuilt from quantised values, so it approximates the original
// weights; a float layer returns its stored row.
void Dense::weight_row(int j, float* out) const {
    if (_int8)
        _q.dequantize_row(j, out);
    else
        std::memcpy(out, _w.data<float>() + static_cast<size_t>(j) * _in, static_cast<size_t>(_in) * 4);
}

void Dense::forward(const float* x, std::int64_t rows, std::int64_t ldx, float* y, std::int64_t ldy,
                    kernels::Activation act, const float* residual, std::int64_t ldr, const RunContext& ctx) const {
    if (rows == 0)
        return;
    const double t0 = ctx.gemm_seconds ? now_seconds() : 0.0;
    const float* bias = _bias.empty() ? nullptr : _bias.data();
    if (_int8) {
        // Per-thread buffers keep their capacity between calls, sparing an allocation each time,
        // and let several threads run the same const layer at once.
        thread_local std::vector<std::int8_t> qbuf;
        thread_local std::vector<float> sbuf;
        qbuf.resize(static_cast<size_t>(rows) * _q.k_pad());
        sbuf.resize(rows);
        // Read once and passed to both kernels, because the multiply has to interpret the
        // quantised activations in the form in which they were written.
        const bool shifted = kernels::int8_wants_shifted();
        kernels::quantize_rows(x, rows, _in, ldx, qbuf.data(), _q.k_pad(), sbuf.data(), ctx.threads, shifted);
        kernels::gemm_s8(qbuf.data(), sbuf.data(), rows, _q, bias, act, residual, ldr, y, ldy, ctx.threads, shifted);
    } else {
        // With beta 0 the multiply overwrites its output, which would destroy a residual stored
        // there before it is added. The result is therefore built in tmp, and y is replaced only
        // at the end. The test is for equal pointers, so buffers that merely overlap must not be
        // passed.
        if (residual == y) {
            thread_local std::vector<float> tmp;
            tmp.resize(static_cast<size_t>(rows) * _out);
            kernels::sgemm(true, rows, _out, _in, 1.0f, x, ldx, _w.data<float>(), _in, 0.0f, tmp.data(), _out,
                           ctx.threads);
            kernels::bias_act_residual(tmp.data(), rows, _out, _out, bias, act, residual, ldr, ctx.threads);
            // tmp is packed with _out floats per row while y's rows lie ldy apart, so each row is
            // copied separately and the gaps in y stay untouched.
            for (std::int64_t r = 0; r < rows; ++r)
                std::memcpy(y + r * ldy, tmp.data() + r * _out, static_cast<size_t>(_out) * 4);
        } else {
            kernels::sgemm(true, rows, _out, _in, 1.0f, x, ldx, _w.data<float>(), _in, 0.0f, y, ldy, ctx.threads);
            kernels::bias_act_residual(y, rows, _out, ldy, bias, act, residual, ldr, ctx.threads);
        }
    }
    if (ctx.gemm_seconds)
        *ctx.gemm_seconds += now_seconds() - t0;
}

} // namespace tessivo::asr
