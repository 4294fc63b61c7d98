#include "platform/linux/linux_session.h"

#include "core/logging.h"

#include <cstdlib>
#include <mutex>
#include <string>

namespace tessivo::platform {

void warn_if_wayland_session() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* type = std::getenv("XDG_SESSION_TYPE");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((type && std::string(type) == "wayland") || (wayland && *wayland)) {
            logging::get("tessivo.platform")
                ->warn("Wayland session detected: global hotkeys, push-to-talk and text injection work only "
                       "through XWayland and reach only X11 applications");
        }
    });
}

} // namespace tessivo::platform
