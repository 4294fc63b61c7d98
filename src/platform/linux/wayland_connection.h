#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct wl_display;
struct wl_registry;
struct wl_seat;
struct zwp_virtual_keyboard_manager_v1;
struct zwlr_data_control_manager_v1;

namespace tessivo::platform::wayland {

// What the compositor offers for putting text into its applications.
struct Offers {
    bool compositor = false;        // a compositor answered on $WAYLAND_DISPLAY
    bool virtual_keyboard = false;  // zwp_virtual_keyboard_manager_v1 and a seat
    bool data_control = false;      // zwlr_data_control_manager_v1 and a seat
    bool primary_selection = false; // data control version 2: the primary selection too
    std::string error;              // why no compositor answered
};

// Asks the compositor once what it offers (a connection of its own, closed at once).
Offers probe_offers();

// One connection to the compositor named by $WAYLAND_DISPLAY with the globals
// the text delivery uses bound. Used by one thread at a time.
class Connection {
public:
    // Throws a tessivo::Error when no compositor answers or it has no seat.
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    wl_display* display() const { return _display; }
    wl_seat* seat() const { return _seat; }
    // Whether the seat had a keyboard (a real one or another program's) when last told.
    bool seat_has_keyboard() const { return _seat_keyboard; }
    // Null when the compositor does not offer them.
    zwp_virtual_keyboard_manager_v1* virtual_keyboard_manager() const { return _keyboard_manager; }
    zwlr_data_control_manager_v1* data_control_manager() const { return _data_control; }
    std::uint32_t data_control_version() const { return _data_control_version; }

    // Sends what is queued and waits until the compositor has handled it and
    // every event it sent back has been dispatched. Throws when the connection failed.
    void roundtrip();
    // Sends what is queued without waiting; throws when the connection failed.
    void flush();
    // Throws a tessivo::Error describing the connection's fatal error, if it has one.
    void check() const;

    // Listeners' entry points (not for other callers).
    void on_global(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version);
    void on_seat_capabilities(std::uint32_t capabilities);

private:
    void _close();

    wl_display* _display = nullptr;
    wl_registry* _registry = nullptr;
    wl_seat* _seat = nullptr;
    zwp_virtual_keyboard_manager_v1* _keyboard_manager = nullptr;
    zwlr_data_control_manager_v1* _data_control = nullptr;
    std::uint32_t _data_control_version = 0;
    bool _seat_keyboard = false;
};

} // namespace tessivo::platform::wayland
