/*
 * Formats doubles and strings as JSON text. A double is printed in shortest scientific form, taken
 * apart into sign, digits and exponent, and laid out again in fixed or exponent notation.
 */
#include "core/json_writer.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessivo::json_writer {

std::string number(double value) {
    if (!std::isfinite(value)) {
        return "0.0"; // cannot be a JSON number; the file must stay loadable
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, end); // [-]d[.ddd]e±XX, shortest round-trip digits
    std::string sign;
    if (sci.front() == '-') {
        sign = "-";
        sci.erase(0, 1);
    }
    auto e_pos = sci.find('e');
    int exponent = std::stoi(sci.substr(e_pos + 1));
    std::string digits = sci.substr(0, e_pos);
    digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
    // The sign was taken off first, so negative zero gives "-0.0".
    if (value == 0.0) {
        return sign + "0.0";
    }
    // 0.0001 stays in fixed notation, while 0.00001 becomes 1e-05.
    if (exponent < -4 || exponent >= 16) {
        std::string mantissa = digits.substr(0, 1);
        if (digits.size() > 1) {
            mantissa += "." + digits.substr(1);
        }
        return sign + mantissa + fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent));
    }
    // 0.05 arrives as digits "5" and exponent -2, so one zero goes between the point and the
    // digits.
    if (exponent < 0) {
        return sign + "0." + std::string(static_cast<std::size_t>(-exponent) - 1, '0') + digits;
    }
    // 1500 has digits "15" and exponent 3: four integer places, so two zeros and ".0" follow.
    // 3.264 has one place and is split after the 3.
    auto int_len = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= int_len) {
        return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
    }
    return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string ascii_string(const std::string& text) {
    return nlohmann::ordered_json(text).dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace tessivo::json_writer
