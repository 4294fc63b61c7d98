/*
 * Provides the element type table and the storage of tensors, which either own an aligned buffer
 * or borrow the caller's memory. Both ways of creating one, and reshape, derive the element count
 * from the shape through count.
 */
#include "asr/tensor.h"

#include <cstdlib>
#include <string>

#include "asr/whisper_runtime.h"

namespace tessivo::asr {

std::size_t dtype_size(DType type) {
    switch (type) {
    case DType::float32:
    case DType::int32:
        return 4;
    case DType::int16:
    case DType::float16:
    case DType::bfloat16:
        return 2;
    case DType::int8:
        return 1;
    }
    // Reached only by a value outside the enumeration.
    return 0;
}

const char* dtype_name(DType type) {
    switch (type) {
    case DType::float32:
        return "float32";
    case DType::int8:
        return "int8";
    case DType::int16:
        return "int16";
    case DType::int32:
        return "int32";
    case DType::float16:
        return "float16";
    case DType::bfloat16:
        return "bfloat16";
    }
    return "?";
}

// An empty shape counts as one element, a scalar.
static std::int64_t count(const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (auto d : shape) {
        if (d < 0)
            throw AsrError("negative tensor dimension");
        n *= d;
    }
    return n;
}

void Tensor::Free::operator()(void* p) const {
    std::free(p);
}

Tensor::Tensor(DType type, std::vector<std::int64_t> shape) : _dtype(type), _shape(std::move(shape)) {
    _numel = count(_shape);
    std::size_t n = bytes();
    // aligned_alloc wants a multiple of the alignment, so 100 bytes become 128. An empty tensor
    // still gets 64, so its data pointer is not null.
    std::size_t rounded = (n + 63) / 64 * 64;
    if (rounded == 0)
        rounded = 64;
    void* p = std::aligned_alloc(64, rounded);
    if (!p)
        throw AsrError("out of memory allocating " + std::to_string(n) + " bytes");
    _owned.reset(p);
    _data = p;
}

Tensor Tensor::borrow(DType type, std::vector<std::int64_t> shape, void* data) {
    Tensor t;
    t._dtype = type;
    t._shape = std::move(shape);
    t._numel = count(t._shape);
    // _owned stays empty, so the caller keeps ownership and must keep the memory alive.
    t._data = data;
    return t;
}

void Tensor::reshape(std::vector<std::int64_t> shape) {
    // Checked before the assignment, so a failed reshape leaves the tensor unchanged.
    if (count(shape) != _numel)
        throw AsrError("reshape changes the element count");
    _shape = std::move(shape);
}

} // namespace tessivo::asr
