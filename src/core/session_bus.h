#pragma once

#include <optional>
#include <string>

namespace tessivo {

// Why the D-Bus session bus must not be used, or nothing when one is there to
// be used: an address that asks for a bus to be started ("autolaunch:"), or
// neither an address nor a socket at $XDG_RUNTIME_DIR/bus. Without a usable
// address GLib would start a bus of its own through dbus-launch (together with
// a keyring daemon), which outlives the program: every user of the bus asks
// this first and never lets it. Any thread.
std::optional<std::string> session_bus_problem();

} // namespace tessivo
