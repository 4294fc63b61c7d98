#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessivo::platform::portal {

inline constexpr const char* DESKTOP_SERVICE = "org.freedesktop.portal.Desktop";
inline constexpr const char* DESKTOP_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* SESSION_INTERFACE = "org.freedesktop.portal.Session";
inline constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";

// Response codes of a portal request.
inline constexpr unsigned RESPONSE_SUCCESS = 0;
inline constexpr unsigned RESPONSE_CANCELLED = 1; // the user (or the desktop on their behalf) said no
inline constexpr unsigned RESPONSE_OTHER = 2;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
// A GVariant reference owned by one holder.
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Takes a reference to `v` (sinking a floating one).
VariantPtr take_variant(GVariant* v);
// `key` of an a{sv} dictionary, when it is there with the type `type`.
VariantPtr lookup(GVariant* dict, const char* key, const char* type);
std::optional<std::string> lookup_string(GVariant* dict, const char* key);

// The answer of a portal request: its response code and its results (a{sv}).
struct PortalResponse {
    unsigned code = RESPONSE_OTHER;
    VariantPtr results;
};

// The answer to CreateSession: its response code and, when the desktop
// granted it, the handle of the new session.
struct SessionResponse {
    unsigned code = RESPONSE_OTHER;
    std::string handle;
};

// The options (a{sv}) of a request made with `token`, with the token the
// session it creates is to take when `session_token` is given. Floating.
GVariant* request_options(const std::string& token, const char* session_token = nullptr);

// The desktop portal (xdg-desktop-portal) on the session bus. Thread-safe:
// every call blocks its caller for at most the time it is given and dispatches
// what it waits for in a private main context, so any thread may call it.
// Shared (shared_ptr) by the listeners and injectors that use the portal.
class PortalBus {
public:
    // The session bus; throws tessivo::Error when there is none (GLib is never
    // allowed to start one of its own).
    static std::shared_ptr<PortalBus> session();
    // A bus at `address` (tests).
    static std::shared_ptr<PortalBus> at_address(const std::string& address);
    ~PortalBus();
    PortalBus(const PortalBus&) = delete;
    PortalBus& operator=(const PortalBus&) = delete;

    GDBusConnection* connection() const { return _connection; }

    // The "version" property of a portal interface; nothing when the portal is
    // not running or does not offer the interface.
    std::optional<unsigned> interface_version(const char* interface, std::chrono::milliseconds timeout);
    // A property of a portal interface; nothing when it cannot be read.
    VariantPtr property(const char* interface, const char* name, std::chrono::milliseconds timeout);

    // A plain method call on the portal. Throws tessivo::Error with the
    // portal's message on failure or when `timeout` passes.
    VariantPtr call(const char* path, const char* interface, const char* method, GVariant* args, const char* reply_type,
                    std::chrono::milliseconds timeout);

    // The same method called once per argument tuple, in order: each call is
    // sent once the one before it was answered.
    // Returns how many calls succeeded before the first that failed, and that
    // failure's message in `error` (untouched when all succeeded). At most
    // `timeout` per call.
    size_t call_in_order(const char* path, const char* interface, const char* method,
                         const std::vector<VariantPtr>& args, std::chrono::milliseconds timeout, std::string& error);

    // A method whose answer comes as the Response signal of a Request object.
    // `args` must carry `token` as "handle_token" in its options. The signal is
    // subscribed before the call, on the path the portal will use; waits for
    // the answer until `timeout` or until `cancelled` becomes true (then
    // returns RESPONSE_OTHER with no results and closes the request). Throws
    // tessivo::Error when the call itself fails or the answer does not come.
    PortalResponse request(const char* interface, const char* method, GVariant* args, const std::string& token,
                           std::chrono::milliseconds timeout, const std::atomic<bool>* cancelled = nullptr);

    // A session of the portal interface `interface` (CreateSession), its token
    // made with `prefix`; waits as request() does.
    SessionResponse create_session(const char* interface, const char* prefix, std::chrono::milliseconds timeout,
                                   const std::atomic<bool>* cancelled = nullptr);

    // A token unique in this process ("tessivo_<prefix>_<n>").
    static std::string new_token(const char* prefix);
    // The object path of the request or session made with `token`.
    std::string request_path(const std::string& token) const;
    std::string session_path(const std::string& token) const;

    // Closes a portal session; failures are ignored.
    void close_session(const std::string& session_handle);

private:
    explicit PortalBus(GDBusConnection* connection);

    GDBusConnection* _connection;
    std::string _sender; // our unique name as the portal writes it in object paths
};

} // namespace tessivo::platform::portal
