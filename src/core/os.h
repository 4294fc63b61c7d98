#pragma once

#include <string_view>

namespace tessivo {

// The desktop systems the program tells apart.
enum class Os { WINDOWS, MACOS, LINUX, OTHER };

// The system this build runs on.
inline constexpr Os CURRENT_OS =
#if defined(_WIN32)
    Os::WINDOWS;
#elif defined(__APPLE__)
    Os::MACOS;
#elif defined(__linux__)
    Os::LINUX;
#else
    Os::OTHER;
#endif

// The short name messages show for a system: "win32", "darwin", "linux" or
// "unknown".
constexpr std::string_view os_identifier(Os os) {
    switch (os) {
    case Os::WINDOWS:
        return "win32";
    case Os::MACOS:
        return "darwin";
    case Os::LINUX:
        return "linux";
    case Os::OTHER:
        break;
    }
    return "unknown";
}

} // namespace tessivo
