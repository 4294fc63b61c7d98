/*
 * Opens the Wayland connection, binds the globals that text delivery needs, and turns connection
 * failures into exceptions. The constructor passes the Connection itself as the listeners' user
 * data, so events dispatched inside a roundtrip reach on_global and on_seat_capabilities, which
 * fill the members behind the getters. Those members are therefore settled only after the
 * constructor's roundtrips. A probe runs the same constructor on a short-lived connection and
 * reports the outcome as plain data instead of throwing.
 */
#include "platform/linux/wayland_connection.h"

#include "core/errno_text.h"
#include "core/errors.h"

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessivo::platform::wayland {

namespace {

void handle_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                   std::uint32_t version) {
    static_cast<Connection*>(data)->on_global(registry, name, interface, version);
}

// Has to exist although it does nothing: libwayland aborts when an event arrives for a null
// listener entry. Pointers already bound stay as they are when a global goes away.
void handle_global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER = {handle_global, handle_global_remove};

void handle_seat_capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
    static_cast<Connection*>(data)->on_seat_capabilities(capabilities);
}

void handle_seat_name(void*, wl_seat*, const char*) {}

const wl_seat_listener SEAT_LISTENER = {handle_seat_capabilities, handle_seat_name};

// Serves the error message only; libwayland itself falls back to the same name when the variable
// is unset.
std::string display_name() {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    return name && *name ? name : "wayland-0";
}

} // namespace

Connection::Connection() {
    _display = wl_display_connect(nullptr);
    if (!_display) {
        // Saved before the message is built, since the string work and getenv may overwrite errno.
        const int err = errno;
        throw Error("cannot connect to the Wayland compositor at " + display_name() + ": " + errno_text(err));
    }
    _registry = wl_display_get_registry(_display);
    wl_registry_add_listener(_registry, &REGISTRY_LISTENER, this);
    try {
        // The first roundtrip delivers the globals, and on_global binds the seat during it. The
        // capabilities event answers that bind, so it needs a second roundtrip.
        roundtrip();
        if (_seat)
            roundtrip(); // the seat's capabilities
        if (!_seat)
            throw Error("the Wayland compositor offers no seat (keyboard) to type on");
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the cleanup has to happen
        // here.
        _close();
        throw;
    }
}

Connection::~Connection() {
    _close();
}

// Proxies go before the display they belong to, and the flush sends the queued requests before the
// disconnect drops them. The null display makes a second call do nothing.
void Connection::_close() {
    if (!_display)
        return;
    if (_keyboard_manager)
        zwp_virtual_keyboard_manager_v1_destroy(_keyboard_manager);
    if (_data_control)
        zwlr_data_control_manager_v1_destroy(_data_control);
    if (_seat)
        wl_seat_destroy(_seat);
    if (_registry)
        wl_registry_destroy(_registry);
    wl_display_flush(_display);
    wl_display_disconnect(_display);
    _display = nullptr;
}

void Connection::on_global(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
    const std::string which = interface;
    // The first seat announced wins; later ones fail the null test and are ignored.
    if (which == wl_seat_interface.name && !_seat) {
        _seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        wl_seat_add_listener(_seat, &SEAT_LISTENER, this);
    } else if (which == zwp_virtual_keyboard_manager_v1_interface.name && !_keyboard_manager) {
        _keyboard_manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (which == zwlr_data_control_manager_v1_interface.name && !_data_control) {
        // Binding a version above the advertised one is a protocol error, and nothing above 2 is
        // used: an offer of 1 binds 1, an offer of 5 binds 2.
        _data_control_version = std::min<std::uint32_t>(version, 2);
        _data_control = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, _data_control_version));
    }
}

// Runs again whenever the capabilities change, so the flag follows the latest event.
void Connection::on_seat_capabilities(std::uint32_t capabilities) {
    _seat_keyboard = (capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;
}

// The interface and code describe a protocol error only, so they enter the message just for
// EPROTO; the interface can still be null then.
void Connection::check() const {
    int error = wl_display_get_error(_display);
    if (error == 0)
        return;
    std::uint32_t id = 0;
    const wl_interface* interface = nullptr;
    std::uint32_t code = wl_display_get_protocol_error(_display, &interface, &id);
    if (error == EPROTO)
        throw Error("the Wayland compositor ended the connection: protocol error " + std::to_string(code) + " on " +
                    (interface ? interface->name : "an object"));
    throw Error("the connection to the Wayland compositor failed: " + errno_text(error));
}

void Connection::roundtrip() {
    if (wl_display_roundtrip(_display) < 0)
        check();
    check();
}

void Connection::flush() {
    while (wl_display_flush(_display) < 0) {
        // check() throws only if the display has recorded a fatal error. Otherwise control goes on
        // to the roundtrip, which also reads and can bring up the compositor's error.
        if (errno != EAGAIN)
            check();
        // The socket is full: let the compositor catch up.
        if (wl_display_roundtrip(_display) < 0)
            check();
    }
}

Offers probe_offers() {
    Offers offers;
    try {
        Connection connection;
        // Reached only when the constructor succeeds, so a compositor without a seat also leaves
        // this false and puts the reason in the error text.
        offers.compositor = true;
        offers.virtual_keyboard = connection.virtual_keyboard_manager() != nullptr;
        offers.data_control = connection.data_control_manager() != nullptr;
        // The version stays 0 when the global was not offered, which makes this false as well.
        offers.primary_selection = connection.data_control_version() >= 2;
    } catch (const std::exception& e) {
        offers.error = e.what();
    }
    return offers;
}

} // namespace tessivo::platform::wayland
