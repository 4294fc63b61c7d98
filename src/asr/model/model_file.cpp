/*
 * Turns the bytes of a model file into a table of named variables and converts single entries to
 * integers or float tensors on request. open maps a file and parse takes bytes the caller holds;
 * both run _parse, where a Cursor walks the bytes once, front to back. Payloads are not copied:
 * table entries point into the parsed bytes, so they must not outlive the mapping or the caller's
 * buffer. Later lookups do no bounds checks of their own and rely on _parse having matched payload
 * size to shape and type. Errors go through fail, which throws AsrError prefixed with the label.
 */
#include "asr/model/model_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "asr/errno_text.h"
#include "asr/half_float.h"
#include "asr/whisper_runtime.h"

namespace tessivo::asr {

namespace {

// Highest layout _parse accepts. Its version gates are 2 for the spec name and revision, 3 for the
// alias section, and 4 for type codes in place of item sizes.
constexpr std::uint32_t MAX_BINARY_VERSION = 6;
constexpr int MAX_RANK = 8;

// Forward reader over borrowed bytes. The position moves only after need has accepted the length,
// so it never passes the end and remaining() cannot wrap below zero.
class Cursor {
public:
    Cursor(std::span<const std::uint8_t> bytes, const ModelFile& file) : _bytes(bytes), _file(file) {}

    template <typename T> T read(const char* what) {
        need(sizeof(T), what);
        T v;
        // Copied rather than cast because fields follow strings of varying length and may be
        // misaligned. The value is taken in the host's byte order.
        std::memcpy(&v, _bytes.data() + _pos, sizeof(T));
        _pos += sizeof(T);
        return v;
    }
    // The stored length includes one final byte that is consumed but not returned, so a length of
    // 5 yields 4 characters. Zero is refused first because len - 1 would become a huge count.
    std::string read_string(const char* what) {
        auto len = read<std::uint16_t>(what);
        if (len == 0)
            _file.fail(std::string("zero-length string for ") + what + " at offset " + std::to_string(_pos - 2));
        need(len, what);
        std::string s(reinterpret_cast<const char*>(_bytes.data() + _pos), len - 1);
        _pos += len;
        return s;
    }
    const std::uint8_t* take(std::size_t n, const char* what) {
        need(n, what);
        const std::uint8_t* p = _bytes.data() + _pos;
        _pos += n;
        return p;
    }
    std::size_t pos() const { return _pos; }
    std::size_t remaining() const { return _bytes.size() - _pos; }

private:
    void need(std::size_t n, const char* what) {
        // Compared with what is left, not by adding n to _pos, so a huge n cannot wrap the sum and
        // slip through.
        if (n > remaining())
            _file.fail(std::string("truncated: ") + what + " needs " + std::to_string(n) + " bytes at offset " +
                       std::to_string(_pos) + ", only " + std::to_string(remaining()) + " left");
    }
    std::span<const std::uint8_t> _bytes;
    std::size_t _pos = 0;
    const ModelFile& _file;
};

std::string shape_text(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        s += (i ? ", " : "") + std::to_string(shape[i]);
    return s + "]";
}

} // namespace

// An empty shape gives 1 (a scalar) and a zero dimension gives 0. For table entries the product
// fits, since _parse caps it at 2^40.
std::int64_t RawVariable::numel() const {
    std::int64_t n = 1;
    for (auto d : shape)
        n *= d;
    return n;
}

void ModelFile::fail(const std::string& what) const {
    throw AsrError(_label + ": " + what);
}

// The default member values leave _map null before the assignment runs, so it has no old mapping
// to release.
ModelFile::ModelFile(ModelFile&& o) noexcept {
    *this = std::move(o);
}

// Releases this object's own mapping first, then takes over the source's and nulls it there so
// that only one destructor unmaps it. The mapping's address does not change, so the data pointers
// in the moved table stay valid.
ModelFile& ModelFile::operator=(ModelFile&& o) noexcept {
    if (this != &o) {
        if (_map)
            ::munmap(_map, _map_size);
        _label = std::move(o._label);
        _map = o._map;
        _map_size = o._map_size;
        o._map = nullptr;
        o._map_size = 0;
        _version = o._version;
        _spec_name = std::move(o._spec_name);
        _revision = o._revision;
        _vars = std::move(o._vars);
    }
    return *this;
}

ModelFile::~ModelFile() {
    if (_map)
        ::munmap(_map, _map_size);
}

// Leaves _map null, so the destructor releases nothing and the caller's bytes must stay alive as
// long as the variables are used.
ModelFile ModelFile::parse(std::span<const std::uint8_t> bytes, std::string label) {
    ModelFile f;
    f._label = std::move(label);
    f._parse(bytes);
    return f;
}

ModelFile ModelFile::open(const std::filesystem::path& path) {
    ModelFile f;
    f._label = path.string();
    // Non-blocking: a FIFO named model.bin must be refused, not waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        f.fail(std::string("cannot open: ") + errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        f.fail("not a regular file");
    }
    std::size_t size = static_cast<std::size_t>(st.st_size);
    // Handled apart because mmap rejects a length of zero, which would otherwise surface as a
    // puzzling mapping error.
    if (size == 0) {
        ::close(fd);
        f.fail("empty file");
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED)
        f.fail(std::string("cannot map: ") + errno_text(errno));
    // Stored before parsing, so that if _parse throws, the destructor of f unmaps the file. The
    // mapping itself stays valid after the descriptor is closed.
    f._map = p;
    f._map_size = size;
    ::madvise(p, size, MADV_WILLNEED);
    f._parse({static_cast<const std::uint8_t*>(p), size});
    return f;
}

void ModelFile::_parse(std::span<const std::uint8_t> bytes) {
    Cursor c(bytes, *this);
    _version = c.read<std::uint32_t>("binary version");
    if (_version < 1 || _version > MAX_BINARY_VERSION)
        fail("unsupported binary version " + std::to_string(_version) + " (this reader handles 1 to " +
             std::to_string(MAX_BINARY_VERSION) + "); not a CTranslate2 model file?");
    if (_version >= 2) {
        _spec_name = c.read_string("spec name");
        _revision = c.read<std::uint32_t>("spec revision");
    }
    auto count = c.read<std::uint32_t>("variable count");
    // Each variable needs at least 2 (name) + 1 (rank) + 1 (dtype) + 4 (size) bytes.
    if (static_cast<std::uint64_t>(count) * 8 > c.remaining())
        fail("truncated or corrupt: variable count " + std::to_string(count) + " does not fit in the file");
    for (std::uint32_t i = 0; i < count; ++i) {
        RawVariable v;
        v.name = c.read_string("variable name");
        auto rank = c.read<std::uint8_t>("rank");
        if (rank > MAX_RANK)
            fail("variable '" + v.name + "' has rank " + std::to_string(rank));
        // Starts at 1 so that rank 0 describes a scalar with one element.
        std::uint64_t numel = 1;
        for (int d = 0; d < rank; ++d) {
            auto dim = c.read<std::uint32_t>("dimension");
            v.shape.push_back(dim);
            // Checked before multiplying, so the element count can never wrap.
            if (dim != 0 && numel > (std::uint64_t{1} << 40) / dim)
                fail("variable '" + v.name + "' is impossibly large: " + shape_text(v.shape));
            // With dimensions 2^20 and 2^20 the product reaches 2^40 and passes; a further
            // dimension of 2 lowers the limit to 2^39 and is refused.
            numel *= dim;
        }
        auto code = c.read<std::uint8_t>("dtype");
        auto size = c.read<std::uint32_t>("size");
        std::uint64_t nbytes;
        // From version 4 on, the code is a DType value and size counts bytes. Before that, the
        // code is the item size in bytes and size counts items, so 3000 items with code 4 make
        // 12000 bytes.
        if (_version >= 4) {
            if (code > 5)
                fail("variable '" + v.name + "' has unknown type code " + std::to_string(code));
            v.dtype = static_cast<DType>(code);
            nbytes = size;
        } else {
            switch (code) {
            case 4:
                v.dtype = DType::float32;
                break;
            case 2:
                v.dtype = DType::int16;
                break;
            case 1:
                v.dtype = DType::int8;
                break;
            default:
                fail("variable '" + v.name + "' has unknown item size " + std::to_string(code));
            }
            nbytes = static_cast<std::uint64_t>(size) * code;
        }
        // Everything that later reads a payload by numel() depends on this equality. Without it,
        // to_float could read past the end of the variable.
        if (nbytes != numel * dtype_size(v.dtype))
            fail("variable '" + v.name + "' " + shape_text(v.shape) + " of " + dtype_name(v.dtype) + " declares " +
                 std::to_string(nbytes) + " bytes, expected " + std::to_string(numel * dtype_size(v.dtype)));
        v.bytes = nbytes;
        v.data = c.take(nbytes, "variable data");
        // Checked explicitly because emplace would silently keep the first entry and drop the
        // second.
        if (_vars.count(v.name))
            fail("variable '" + v.name + "' appears twice");
        // A separate copy, because the order in which arguments are evaluated must not decide
        // whether the name is read before v is moved from.
        std::string key = v.name;
        _vars.emplace(std::move(key), std::move(v));
    }
    if (_version >= 3) {
        auto aliases = c.read<std::uint32_t>("alias count");
        // Each alias holds two strings with a 2-byte length each, so 4 bytes is a lower bound.
        // This stops an absurd count before the loop starts.
        if (static_cast<std::uint64_t>(aliases) * 4 > c.remaining())
            fail("truncated or corrupt: alias count " + std::to_string(aliases) + " does not fit in the file");
        std::vector<std::pair<std::string, std::string>> pairs;
        for (std::uint32_t i = 0; i < aliases; ++i) {
            auto alias = c.read_string("alias name");
            auto target = c.read_string("alias target");
            pairs.emplace_back(std::move(alias), std::move(target));
        }
        // Aliases become ordinary table entries, so find needs no second lookup. The _scale and
        // _zero companions are aliased too, because to_float looks up the scale under the
        // requested name. Pairs run in file order, so an alias of another alias resolves only if
        // that one was added earlier.
        for (auto& [alias, target] : pairs) {
            for (const char* suffix : {"", "_scale", "_zero"}) {
                auto it = _vars.find(target + suffix);
                // A missing target or companion is skipped without an error, and an entry that
                // already exists wins over the alias.
                if (it == _vars.end() || _vars.count(alias + suffix))
                    continue;
                // Copies only the description; both entries share the same payload bytes.
                RawVariable v = it->second;
                v.name = alias + suffix;
                _vars.emplace(v.name, std::move(v));
            }
        }
    }
}

const RawVariable* ModelFile::find(const std::string& name) const {
    auto it = _vars.find(name);
    return it == _vars.end() ? nullptr : &it->second;
}

const RawVariable& ModelFile::require(const std::string& name) const {
    auto* v = find(name);
    if (!v)
        fail("missing variable '" + name + "' (not a Whisper model, or an unsupported converter version)");
    return *v;
}

// Accepts any shape with exactly one element, so [] and [1] both work. Absence gives nullopt,
// whereas a wrong shape or type throws.
std::optional<std::int64_t> ModelFile::scalar_int(const std::string& name) const {
    auto* v = find(name);
    if (!v)
        return std::nullopt;
    if (v->numel() != 1)
        fail("variable '" + name + "' should be a scalar but has shape " + shape_text(v->shape));
    switch (v->dtype) {
    case DType::int8:
        return static_cast<std::int8_t>(v->data[0]);
    case DType::int16: {
        std::int16_t x;
        std::memcpy(&x, v->data, 2);
        return x;
    }
    case DType::int32: {
        std::int32_t x;
        std::memcpy(&x, v->data, 4);
        return x;
    }
    case DType::float32: {
        float x;
        std::memcpy(&x, v->data, 4);
        // A float scalar holds a small whole number; anything else (NaN, huge) is a corrupt file.
        if (!(x >= -2147483648.0f && x <= 2147483647.0f) || x != std::trunc(x))
            fail("variable '" + name + "' holds " + std::to_string(x) + ", not a whole number");
        // The upper bound rounds to 2^31 as a float, so that value can pass; it still fits the
        // 64-bit result.
        return static_cast<std::int64_t>(x);
    }
    default:
        fail("variable '" + name + "' has an unexpected scalar type " + dtype_name(v->dtype));
    }
}

// Always returns a tensor with its own storage. An empty expected list means no shape check, so it
// cannot be used to demand a scalar.
Tensor ModelFile::to_float(const std::string& name, const std::vector<std::int64_t>& expected) const {
    const RawVariable& v = require(name);
    if (!expected.empty() && v.shape != expected)
        fail("variable '" + name + "' has shape " + shape_text(v.shape) + ", expected " + shape_text(expected));
    Tensor t(DType::float32, v.shape);
    float* out = t.data<float>();
    const std::int64_t n = v.numel();
    switch (v.dtype) {
    case DType::float32:
        std::memcpy(out, v.data, static_cast<size_t>(n) * 4);
        break;
    case DType::float16:
        for (std::int64_t i = 0; i < n; ++i) {
            std::uint16_t h;
            std::memcpy(&h, v.data + 2 * i, 2);
            out[i] = half_to_float(h);
        }
        break;
    case DType::bfloat16:
        for (std::int64_t i = 0; i < n; ++i) {
            std::uint16_t h;
            std::memcpy(&h, v.data + 2 * i, 2);
            // A bfloat16 is the upper half of a float32, so shifting restores it with zero low
            // bits: 0x3F80 becomes 0x3F800000, which is 1.0.
            std::uint32_t bits = static_cast<std::uint32_t>(h) << 16;
            std::memcpy(&out[i], &bits, 4);
        }
        break;
    case DType::int8: {
        const RawVariable* s = find(name + "_scale");
        // One scale per index of the first dimension; a scalar counts as one row. Shape [2, 3] has
        // 2 rows of 3 columns, so row 1 fills out[3] to out[5].
        std::int64_t rows = v.shape.empty() ? 1 : v.shape[0];
        if (!s || s->dtype != DType::float32 || s->numel() != rows)
            fail("int8 variable '" + name + "' needs a float32 '" + name + "_scale' with " + std::to_string(rows) +
                 " values");
        // Guards the division when the first dimension is zero.
        std::int64_t cols = rows ? n / rows : 0;
        for (std::int64_t r = 0; r < rows; ++r) {
            float scale;
            std::memcpy(&scale, s->data + 4 * r, 4);
            // The negated comparison also catches NaN. The scale is a divisor below (64 with scale
            // 128 gives 0.5), so zero must be refused.
            if (!(scale > 0.0f) || !std::isfinite(scale))
                fail("variable '" + name + "_scale' holds an invalid scale");
            for (std::int64_t k = 0; k < cols; ++k)
                out[r * cols + k] = static_cast<float>(static_cast<std::int8_t>(v.data[r * cols + k])) / scale;
        }
        break;
    }
    // Plain integer types land here, as no scale is defined for them.
    default:
        fail("variable '" + name + "' has type " + dtype_name(v.dtype) + ", expected a floating-point type");
    }
    return t;
}

} // namespace tessivo::asr
