/*
 * Holds the learned scale and offset of one normalisation, copied out of the model file at load,
 * and hands them to the kernel that normalises each row.
 */
#pragma once
// Layer normalisation with learned gamma/beta (epsilon 1e-5). Immutable after load.

#include <string>
#include <vector>

#include "asr/kernels/ops.h"
#include "asr/model/model_file.h"

namespace tessivo::asr {

class LayerNorm {
public:
    LayerNorm() = default;
    LayerNorm(const ModelFile& file, const std::string& scope, int n) : _n(n) {
        Tensor g = file.to_float(scope + "/gamma", {n});
        Tensor b = file.to_float(scope + "/beta", {n});
        _gamma.assign(g.data<float>(), g.data<float>() + n);
        _beta.assign(b.data<float>(), b.data<float>() + n);
    }
    // Rows are n floats wide. The encoder's final norm passes the same buffer as x and y, so
    // in-place use has to keep working.
    void forward(const float* x, float* y, std::int64_t rows, int threads) const {
        kernels::layer_norm(x, y, rows, _n, _gamma.data(), _beta.data(), 1e-5f, threads);
    }
    std::size_t bytes() const { return (_gamma.size() + _beta.size()) * 4; }

private:
    int _n = 0;
    std::vector<float> _gamma, _beta;
};

} // namespace tessivo::asr
