#pragma once
// Reader of a CTranslate2 model.bin: maps the file, parses and checks the header, the variable table
// and the alias section (every length, shape and offset against the file size), and hands out
// borrowed views of the payloads. Owned by the loader for the duration of a load; read-only.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "asr/tensor.h"

namespace tessivo::asr {

struct RawVariable {
    std::string name;
    DType dtype = DType::float32;
    std::vector<std::int64_t> shape;
    const std::uint8_t* data = nullptr; // unaligned
    std::size_t bytes = 0;
    std::int64_t numel() const;
};

class ModelFile {
public:
    // Parses a file in memory; `label` names it in error messages. Throws AsrError.
    static ModelFile parse(std::span<const std::uint8_t> bytes, std::string label);
    // Maps and parses `path`.
    static ModelFile open(const std::filesystem::path& path);

    ModelFile(ModelFile&&) noexcept;
    ModelFile& operator=(ModelFile&&) noexcept;
    ~ModelFile();

    std::uint32_t binary_version() const { return _version; }
    const std::string& spec_name() const { return _spec_name; }
    std::uint32_t spec_revision() const { return _revision; }
    const std::string& label() const { return _label; }

    // nullptr when absent (aliases resolved).
    const RawVariable* find(const std::string& name) const;
    const RawVariable& require(const std::string& name) const;
    std::optional<std::int64_t> scalar_int(const std::string& name) const;
    const std::map<std::string, RawVariable>& variables() const { return _vars; }

    // A float32 copy of a variable stored as float32/float16/bfloat16 (or int8 with a `_scale` row
    // vector, de-quantised). Checks the shape when `expected` is given.
    Tensor to_float(const std::string& name, const std::vector<std::int64_t>& expected = {}) const;

    [[noreturn]] void fail(const std::string& what) const;

private:
    ModelFile() = default;
    void _parse(std::span<const std::uint8_t> bytes);

    std::string _label;
    void* _map = nullptr;
    std::size_t _map_size = 0;
    std::uint32_t _version = 0;
    std::string _spec_name;
    std::uint32_t _revision = 1;
    std::map<std::string, RawVariable> _vars;
};

} // namespace tessivo::asr
