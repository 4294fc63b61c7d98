#pragma once

#include <cstring>
#include <string>

namespace tessivo::asr {

namespace detail {
// GNU strerror_r returns the text; the XSI form returns a status and fills the buffer.
inline std::string strerror_result(const char* text, const char* /*buffer*/, int /*err*/) {
    return text;
}
inline std::string strerror_result(int status, const char* buffer, int err) {
    return status == 0 ? std::string(buffer) : "error " + std::to_string(err);
}
} // namespace detail

// The system's text for an errno value. Unlike std::strerror, safe on any thread.
inline std::string errno_text(int err) {
    char buffer[256] = {};
    return detail::strerror_result(strerror_r(err, buffer, sizeof buffer), buffer, err);
}

} // namespace tessivo::asr
