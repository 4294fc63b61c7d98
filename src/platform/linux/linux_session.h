#pragma once

namespace tessivo::platform {

// Logs one WARNING per process when the desktop session is Wayland: hotkeys,
// push-to-talk and injection go through XWayland there and reach only X11 clients.
void warn_if_wayland_session();

} // namespace tessivo::platform
