#pragma once
// The runtime's one tensor type: a row-major array of float32 or int8 that owns its memory (64-byte
// aligned) or borrows memory owned elsewhere. Not synchronised; each owner uses it from one thread at
// a time (or read-only from many).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

namespace tessivo::asr {

enum class DType : std::uint8_t { float32 = 0, int8 = 1, int16 = 2, int32 = 3, float16 = 4, bfloat16 = 5 };

std::size_t dtype_size(DType type);
const char* dtype_name(DType type);

class Tensor {
public:
    Tensor() = default;
    Tensor(DType type, std::vector<std::int64_t> shape);
    static Tensor borrow(DType type, std::vector<std::int64_t> shape, void* data);

    DType dtype() const { return _dtype; }
    const std::vector<std::int64_t>& shape() const { return _shape; }
    int rank() const { return static_cast<int>(_shape.size()); }
    std::int64_t dim(int i) const { return _shape[i < 0 ? _shape.size() + i : i]; }
    std::int64_t numel() const { return _numel; }
    std::size_t bytes() const { return static_cast<std::size_t>(_numel) * dtype_size(_dtype); }
    bool empty() const { return _numel == 0; }

    template <typename T> T* data() { return static_cast<T*>(_data); }
    template <typename T> const T* data() const { return static_cast<const T*>(_data); }

    // Same storage, new shape with the same element count.
    void reshape(std::vector<std::int64_t> shape);

private:
    struct Free {
        void operator()(void* p) const;
    };
    DType _dtype = DType::float32;
    std::vector<std::int64_t> _shape;
    std::int64_t _numel = 0;
    std::unique_ptr<void, Free> _owned;
    void* _data = nullptr;
};

} // namespace tessivo::asr
