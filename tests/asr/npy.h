/*
 * Loads a whole array into memory: read_npy checks the magic, reads the header length, searches
 * the header text for type, order and shape, then fills Npy with as many floats as the shape asks
 * for. Bytes are copied as they lie, so the host must be little-endian too. A file that cannot be
 * opened, has another type or order, or ends early throws std::runtime_error with its path.
 */
#pragma once
// Minimal reader of little-endian float32 .npy files for the reference comparisons.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessivo::asr::test {

struct Npy {
    std::vector<std::int64_t> shape;
    std::vector<float> data;
};

inline Npy read_npy(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    char magic[8];
    in.read(magic, 8);
    if (std::string(magic + 1, 5) != "NUMPY")
        throw std::runtime_error(path.string() + ": not an npy file");
    std::uint32_t hlen = 0;
    // Version 1 stores the header length in two bytes, later versions in four.
    if (magic[6] == 1) {
        std::uint16_t h;
        in.read(reinterpret_cast<char*>(&h), 2);
        hlen = h;
    } else {
        in.read(reinterpret_cast<char*>(&hlen), 4);
    }
    std::string header(hlen, '\0');
    in.read(header.data(), hlen);
    if (header.find("'<f4'") == std::string::npos || header.find("'fortran_order': False") == std::string::npos)
        throw std::runtime_error(path.string() + ": expected C-ordered float32");
    Npy n;
    auto open = header.find('(', header.find("'shape'"));
    auto close = header.find(')', open);
    std::string dims = header.substr(open + 1, close - open - 1);
    // Starting at 1 gives the empty shape () its single element; (2, 3) gives 6 floats, 24 bytes.
    std::int64_t count = 1;
    size_t pos = 0;
    while (pos < dims.size()) {
        // In (5,) this skips the trailing comma, and the check below ends the loop.
        while (pos < dims.size() && (dims[pos] == ' ' || dims[pos] == ','))
            ++pos;
        if (pos >= dims.size())
            break;
        size_t end = pos;
        while (end < dims.size() && std::isdigit(static_cast<unsigned char>(dims[end])))
            ++end;
        n.shape.push_back(std::stoll(dims.substr(pos, end - pos)));
        count *= n.shape.back();
        pos = end;
    }
    n.data.resize(count);
    in.read(reinterpret_cast<char*>(n.data.data()), count * 4);
    if (in.gcount() != count * 4)
        throw std::runtime_error(path.string() + ": truncated");
    return n;
}

} // namespace tessivo::asr::test
