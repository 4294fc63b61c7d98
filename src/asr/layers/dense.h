#pragma once
// A linear layer y = x W^T + b in float32 (oneDNN sgemm) or int8 (weights quantised per row at load,
// activations per row at run time). Immutable after load; forward() is thread-safe.

#include <string>
#include <vector>

#include "asr/kernels/gemm.h"
#include "asr/model/model_file.h"
#include "asr/tensor.h"

namespace tessivo::asr {

enum class ComputeType;

// Per-call settings shared by the layers of one forward pass.
struct RunContext {
    int threads = 1;
    double* gemm_seconds = nullptr;      // accumulated time inside GEMMs, when non-null
    double* attention_seconds = nullptr; // accumulated time inside attention, when non-null
};

class Dense {
public:
    Dense() = default;
    // Reads `<scope>/weight` [out, in] (and `<scope>/bias` [out] when with_bias); int8 weights are
    // quantised and packed on `threads` threads.
    Dense(const ModelFile& file, const std::string& scope, int out, int in, bool int8, bool with_bias, int threads = 1);

    // y[rows, out] = act(x[rows, in] W^T + b) (+ residual, which may alias y).
    void forward(const float* x, std::int64_t rows, std::int64_t ldx, float* y, std::int64_t ldy,
                 kernels::Activation act, const float* residual, std::int64_t ldr, const RunContext& ctx) const;

    int out_features() const { return _out; }
    int in_features() const { return _in; }
    std::size_t bytes() const;
    // Row j of the weight as float (for a tied embedding table).
    void weight_row(int j, float* out) const;

private:
    int _out = 0, _in = 0;
    bool _int8 = false;
    Tensor _w; // float32 [out, in]
    kernels::PackedInt8 _q;
    std::vector<float> _bias;
};

// Seconds since an arbitrary epoch, for stage timers.
double now_seconds();

} // namespace tessivo::asr
