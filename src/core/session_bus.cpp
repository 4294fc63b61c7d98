/*
 * Judges the bus from the environment and one stat call, without connecting to it.
 */
#include "core/session_bus.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string_view>

namespace tessivo {

std::optional<std::string> session_bus_problem() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && *address != '\0') {
        if (std::string_view(address).rfind("autolaunch:", 0) == 0) {
            return "the D-Bus session address asks for a bus to be started";
        }
        return std::nullopt;
    }
    // Reached only when the address is unset or empty, so a set address decides alone and the
    // socket is then not checked.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info {};
    if (runtime != nullptr && *runtime == '/' && ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0 &&
        S_ISSOCK(info.st_mode)) {
        return std::nullopt;
    }
    return "no D-Bus session bus";
}

} // namespace tessivo
