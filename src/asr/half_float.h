/*
 * Widens a half by rebuilding its sign, exponent and mantissa as float bits, using integer
 * operations only.
 */
#pragma once
// IEEE 754 half precision (binary16) to float, exactly: subnormals, infinities and NaN included.

#include <cstdint>
#include <cstring>

namespace tessivo::asr {

inline float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
    std::uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff, bits;
    if (exp == 0 && mant == 0) {
        bits = sign;
    } else if (exp == 0) { // subnormal: normalise
        // e counts the shifts beyond the first. The smallest subnormal, mant = 1, takes 10 shifts,
        // so e = 9 and the exponent field is 103, meaning 2^-24.
        int e = -1;
        do {
            ++e;
            mant <<= 1;
        } while ((mant & 0x400) == 0);
        bits = sign | static_cast<std::uint32_t>(127 - 15 - e) << 23 | (mant & 0x3ff) << 13;
    } else if (exp == 31) {
        bits = sign | 0x7f800000u | mant << 13;
    } else {
        bits = sign | (exp + 127 - 15) << 23 | mant << 13;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

} // namespace tessivo::asr
