#pragma once

#include <string_view>

namespace tessivo {

// The desktop systems the program tells apart. (Plain `linux` is a macro of
// the GNU dialects of C++, which Qt's moc reads headers in.)
enum class Os { windows, macos, linux_os, other };

// The system this build runs on.
inline constexpr Os CURRENT_OS =
#if defined(_WIN32)
    Os::windows;
#elif defined(__APPLE__)
    Os::macos;
#elif defined(__linux__)
    Os::linux_os;
#else
    Os::other;
#endif

// The short name messages show for a system: "win32", "darwin", "linux" or
// "unknown".
constexpr std::string_view os_identifier(Os os) {
    switch (os) {
    case Os::windows:
        return "win32";
    case Os::macos:
        return "darwin";
    case Os::linux_os:
        return "linux";
    case Os::other:
        break;
    }
    return "unknown";
}

} // namespace tessivo
