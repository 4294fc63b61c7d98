#pragma once

#include <cstring>
#include <string>

namespace tessivo {

namespace detail {
// GNU strerror_r returns the text (its own or one in the buffer); the XSI
// form returns a status and fills the buffer.
inline std::string strerror_result(const char* text, const char* /*buffer*/, int /*err*/) {
    return text;
}
inline std::string strerror_result(int status, const char* buffer, int err) {
    return status == 0 ? std::string(buffer) : "error " + std::to_string(err);
}
} // namespace detail

// The system's text for an errno value ("No such file or directory"). Unlike
// std::strerror, safe on any thread.
inline std::string errno_text(int err) {
    char buffer[256] = {};
#if defined(_WIN32)
    if (strerror_s(buffer, sizeof buffer, err) != 0)
        return "error " + std::to_string(err);
    return buffer;
#else
    return detail::strerror_result(strerror_r(err, buffer, sizeof buffer), buffer, err);
#endif
}

} // namespace tessivo
