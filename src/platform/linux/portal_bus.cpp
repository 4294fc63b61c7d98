/*
 * Talks to the desktop portal over its own D-Bus connection and turns the portal's asynchronous
 * answers into blocking calls. A request subscribes to the Response signal at a path predicted
 * from the connection's unique name and a token, makes the call, then iterates a main context
 * private to the thread until the answer, the deadline or a cancellation. Sessions are created
 * through such a request, while property reads and closing need only a plain call. Failures are
 * thrown as Error, except where a property is read or a session closed, and call_in_order reports
 * failed calls through its error argument.
 */
#include "platform/linux/portal_bus.h"

#include "core/errors.h"
#include "core/session_bus.h"

namespace tessivo::platform::portal {

namespace {

struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Puts the D-Bus error name behind the text: "GDBus.Error:org.freedesktop.DBus.Error.Failed: no"
// becomes "no (org.freedesktop.DBus.Error.Failed)". The name is fetched first because stripping
// cuts it out of the message. The error is changed in place but stays the caller's to free.
std::string message_of(GError* error) {
    if (error == nullptr) {
        return "unknown error";
    }
    gchar* remote = g_dbus_error_get_remote_error(error);
    std::string text = error->message != nullptr ? error->message : "unknown error";
    if (remote != nullptr) {
        g_dbus_error_strip_remote_error(error);
        text = std::string(error->message) + " (" + remote + ")";
        g_free(remote);
    }
    return text;
}

// Zero and negative times become 1 ms, since GLib takes -1 as a request for its default timeout.
int timeout_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, timeout.count()));
}

// Pushes a fresh main context as the calling thread's default for the
// lifetime of the object: signal callbacks subscribed meanwhile are dispatched
// only while that thread iterates it.
class PrivateContext {
public:
    // GLib delivers signals and asynchronous replies to the context that was the thread's default
    // when they were subscribed or sent, so this object has to exist before either. It must also
    // be destroyed on the thread that created it, as the pop works on the calling thread.
    PrivateContext() : _context(g_main_context_new()) { g_main_context_push_thread_default(_context); }
    ~PrivateContext() {
        // Lets queued callbacks and destroy notifications run before the context goes.
        while (g_main_context_iteration(_context, FALSE)) {
        }
        g_main_context_pop_thread_default(_context);
        g_main_context_unref(_context);
    }
    // A copy would pop and release the same context a second time.
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;

    // Iterates until `done()` or `deadline`, waking at least every 50 ms to
    // look at `cancelled`. Returns whether `done()` became true.
    template <class Done>
    bool run_until(Done done, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancelled) {
        // done() is looked at before the deadline, so an answer that is already there wins over a
        // deadline that has just passed.
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline || (cancelled != nullptr && cancelled->load())) {
                return false;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            // The cast to milliseconds rounds down, so the added 1 keeps the last fraction from
            // becoming a zero timer and a busy loop: 0.4 ms left waits 1 ms, 3000 ms left waits
            // 50.
            GSource* timer = g_timeout_source_new(static_cast<guint>(std::min<long long>(left.count() + 1, 50)));
            g_source_set_callback(
                timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(timer, _context);
            g_main_context_iteration(_context, TRUE);
            // A round woken by a signal leaves its timer still attached; without this the timers
            // would pile up in the context.
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        return true;
    }

private:
    GMainContext* _context;
};

// Filled by on_response through a plain pointer, so it must outlive the subscription that was
// given it.
struct ResponseWait {
    bool done = false;
    unsigned code = RESPONSE_OTHER;
    VariantPtr results;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer user_data) {
    auto* wait = static_cast<ResponseWait*>(user_data);
    // The first well-formed answer counts. A signal of another shape is ignored and the wait goes
    // on.
    if (wait->done || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
        return;
    }
    guint32 code = RESPONSE_OTHER;
    GVariant* results = nullptr;
    // The "@a{sv}" format hands out a new reference, which wait->results takes over.
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    wait->code = code;
    wait->results.reset(results);
    wait->done = true;
}

guint subscribe_response(GDBusConnection* connection, const std::string& path, ResponseWait* wait) {
    return g_dbus_connection_signal_subscribe(connection, DESKTOP_SERVICE, REQUEST_INTERFACE, "Response", path.c_str(),
                                              nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response, wait, nullptr);
}

} // namespace

// Sinks a floating variant, so the result owns it. A variant that is not floating gains a
// reference instead, and the caller still has to release its own.
VariantPtr take_variant(GVariant* v) {
    return VariantPtr(v != nullptr ? g_variant_ref_sink(v) : nullptr);
}

// Null stands alike for a missing key, a value of another type and a dict that is not a{sv}.
VariantPtr lookup(GVariant* dict, const char* key, const char* type) {
    if (dict == nullptr || !g_variant_is_of_type(dict, G_VARIANT_TYPE_VARDICT)) {
        return nullptr;
    }
    return VariantPtr(g_variant_lookup_value(dict, key, G_VARIANT_TYPE(type)));
}

// Accepts a handle sent as a plain string or as an object path; g_variant_get_string reads both.
std::optional<std::string> lookup_string(GVariant* dict, const char* key) {
    for (const char* type : {"s", "o"}) {
        if (VariantPtr value = lookup(dict, key, type)) {
            return std::string(g_variant_get_string(value.get(), nullptr));
        }
    }
    return std::nullopt;
}

// The result is floating: whoever receives it must sink it or pass it to a call that does. The
// token has to be the one later given to request(), which predicts the answer's path from it.
GVariant* request_options(const std::string& token, const char* session_token) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (session_token != nullptr) {
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token));
    }
    return g_variant_builder_end(&options);
}

std::shared_ptr<PortalBus> PortalBus::session() {
    if (auto problem = session_bus_problem()) {
        throw Error(*problem);
    }
    GError* raw = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (address == nullptr) {
        throw Error("no D-Bus session bus: " + message_of(error.get()));
    }
    std::string text = address;
    g_free(address);
    return at_address(text);
}

// The message-bus flag makes GLib say Hello to the bus, and the bus answers with the unique name
// that the constructor reads. Without it there would be no name to build paths from.
std::shared_ptr<PortalBus> PortalBus::at_address(const std::string& address) {
    GError* raw = nullptr;
    // A connection of our own (not GLib's shared one): closing it at the end
    // leaves nothing behind, and nothing else in the process can disturb it.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    if (connection == nullptr) {
        throw Error("cannot connect to the D-Bus session bus: " + message_of(error.get()));
    }
    // With this flag on, GLib raises SIGTERM when the bus closes the connection; losing the bus
    // must not end the process.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return std::shared_ptr<PortalBus>(new PortalBus(connection));
}

// Takes over the caller's reference to the connection, which the destructor releases.
PortalBus::PortalBus(GDBusConnection* connection) : _connection(connection) {
    // ":1.42" -> "1_42", as the portal writes the caller in request and session paths.
    std::string name = g_dbus_connection_get_unique_name(connection);
    if (!name.empty() && name[0] == ':') {
        name.erase(0, 1);
    }
    for (char& c : name) {
        if (c == '.') {
            c = '_';
        }
    }
    _sender = name;
}

PortalBus::~PortalBus() {
    // An explicit close ends the link even if something else still holds a reference to the
    // connection.
    g_dbus_connection_close_sync(_connection, nullptr, nullptr);
    g_object_unref(_connection);
}

// The counter is shared by all connections of the process, so no two tokens are the same, as in
// "tessivo_create_2". The token becomes part of an object path, so the prefix may hold only ASCII
// letters, digits and underscores.
std::string PortalBus::new_token(const char* prefix) {
    static std::atomic<unsigned> counter{0};
    return std::string("tessivo_") + prefix + "_" + std::to_string(++counter);
}

// With the sender "1_42" and the token "tessivo_create_2" the path ends in
// "/request/1_42/tessivo_create_2".
std::string PortalBus::request_path(const std::string& token) const {
    return std::string(DESKTOP_PATH) + "/request/" + _sender + "/" + token;
}

std::string PortalBus::session_path(const std::string& token) const {
    return std::string(DESKTOP_PATH) + "/session/" + _sender + "/" + token;
}

// Blocks until the reply or the timeout. Floating args are consumed by the call, and null args
// mean none. A reply that does not match reply_type is an error too; a null reply_type accepts
// whatever comes.
VariantPtr PortalBus::call(const char* path, const char* interface, const char* method, GVariant* args,
                           const char* reply_type, std::chrono::milliseconds timeout) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(_connection, DESKTOP_SERVICE, path, interface, method, args,
                                                  reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeout), nullptr, &raw);
    ErrorPtr error(raw);
    if (reply == nullptr) {
        throw Error(std::string(interface) + "." + method + " failed: " + message_of(error.get()));
    }
    return VariantPtr(reply);
}

// Returns how many calls succeeded before the first failure, and sets error only when one failed.
// With five args of which the third fails, it returns 2 and the last two are not sent. The timeout
// holds for each call, not for the whole series.
size_t PortalBus::call_in_order(const char* path, const char* interface, const char* method,
                                const std::vector<VariantPtr>& args, std::chrono::milliseconds timeout,
                                std::string& error) {
    // One call at a time: the portal frontend handles calls on a pool of
    // threads, so calls sent before the previous one was answered can reach
    // the desktop in another order (keys typed out of order).
    constexpr size_t WINDOW = 1;
    struct Batch {
        size_t answered = 0;
        size_t succeeded = 0; // in order, before the first failure
        bool failed = false;
        std::string error;
    };
    struct Pending {
        Batch* batch;
        GDBusConnection* connection;
    };
    Batch batch;
    PrivateContext context;
    size_t sent = 0;
    // Runs once for each call sent, on the calling thread while it iterates the context, and frees
    // that call's Pending. Successes after a failure are not counted, so the count stays an
    // unbroken run from the first argument.
    auto on_reply = [](GObject* source, GAsyncResult* result, gpointer user_data) {
        auto* pending = static_cast<Pending*>(user_data);
        GError* raw = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
        ErrorPtr call_error(raw);
        Batch& b = *pending->batch;
        ++b.answered;
        if (reply != nullptr) {
            g_variant_unref(reply);
            if (!b.failed) {
                ++b.succeeded;
            }
        } else if (!b.failed) {
            b.failed = true;
            b.error = message_of(call_error.get());
        }
        delete pending;
    };
    // After a failure nothing more is sent, but the loop still waits for calls under way: their
    // callbacks write into batch, which lives on this stack.
    while (batch.answered < sent || (sent < args.size() && !batch.failed)) {
        while (sent < args.size() && !batch.failed && sent - batch.answered < WINDOW) {
            g_dbus_connection_call(_connection, DESKTOP_SERVICE, path, interface, method, args[sent].get(), nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeout), nullptr, on_reply,
                                   new Pending{&batch, _connection});
            ++sent;
        }
        // Blocks without a timer of its own, because GLib ends every call with a reply, an error
        // or the call's timeout, and each of these wakes the context.
        g_main_context_iteration(g_main_context_get_thread_default(), TRUE);
    }
    if (batch.failed) {
        error = std::string(interface) + "." + method + " failed: " + batch.error;
    }
    return batch.succeeded;
}

// Null means that the property could not be read, whether the portal, the interface or the
// property is absent. The value's type is left for the caller to check.
VariantPtr PortalBus::property(const char* interface, const char* name, std::chrono::milliseconds timeout) {
    try {
        VariantPtr reply = call(DESKTOP_PATH, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", interface, name), "(v)", timeout);
        GVariant* value = nullptr;
        g_variant_get(reply.get(), "(v)", &value);
        return VariantPtr(value);
    } catch (const Error&) {
        return nullptr;
    }
}

std::optional<unsigned> PortalBus::interface_version(const char* interface, std::chrono::milliseconds timeout) {
    VariantPtr value = property(interface, "version", timeout);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32)) {
        return std::nullopt;
    }
    return g_variant_get_uint32(value.get());
}

// The token must be the handle_token inside args. The deadline counts from the start: if the call
// itself takes 2 s of a 5 s timeout, 3 s remain for the answer. Cancellation is noticed only after
// the call has returned, and yields an empty response instead of an exception.
PortalResponse PortalBus::request(const char* interface, const char* method, GVariant* args, const std::string& token,
                                  std::chrono::milliseconds timeout, const std::atomic<bool>* cancelled) {
    // Owned from the start, so the arguments are released even when something throws before the
    // call consumes them.
    VariantPtr owned_args = take_variant(args);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    PrivateContext context;
    ResponseWait wait;
    std::string expected = request_path(token);
    // Subscribed before the call, as the Response may be sent before the call's own reply is
    // handled and would otherwise be missed. Until run_until iterates the context, it waits in the
    // queue.
    guint subscription = subscribe_response(_connection, expected, &wait);
    struct Unsubscribe {
        GDBusConnection* connection;
        // A pointer, because the subscription may be replaced below and the one current at the end
        // has to be dropped.
        guint* id;
        ~Unsubscribe() { g_dbus_connection_signal_unsubscribe(connection, *id); }
    } unsubscribe{_connection, &subscription};

    VariantPtr reply = call(DESKTOP_PATH, interface, method, owned_args.get(), "(o)", timeout);
    const gchar* handle = nullptr;
    // "&o" borrows the string from reply, which therefore has to stay alive while handle is used.
    g_variant_get(reply.get(), "(&o)", &handle);
    if (expected != handle) {
        // An older portal chose a path of its own: listen there instead.
        g_dbus_connection_signal_unsubscribe(_connection, subscription);
        expected = handle;
        subscription = subscribe_response(_connection, expected, &wait);
    }
    if (!context.run_until([&] { return wait.done; }, deadline, cancelled)) {
        try {
            // Tells the portal that nobody waits for this request any more. This can add up to 2 s
            // after the deadline, and a failure changes nothing for the caller.
            call(expected.c_str(), REQUEST_INTERFACE, "Close", nullptr, nullptr, std::chrono::seconds(2));
        } catch (const Error&) {
        }
        if (cancelled != nullptr && cancelled->load()) {
            return {};
        }
        // Whole seconds are shown, rounded down: a timeout of 1500 ms reads "1 s".
        throw Error(std::string(interface) + "." + method + " got no answer within " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s");
    }
    return {wait.code, std::move(wait.results)};
}

// Two tokens are needed, one for the request's path and one for the session's. An answer other
// than success comes back as its code with an empty handle, while a failed call or a timeout
// throws. If the portal names no handle, the path predicted from the session token is used.
SessionResponse PortalBus::create_session(const char* interface, const char* prefix, std::chrono::milliseconds timeout,
                                          const std::atomic<bool>* cancelled) {
    const std::string session_token = new_token(prefix);
    const std::string create_token = new_token("create");
    PortalResponse created = request(interface, "CreateSession",
                                     g_variant_new("(@a{sv})", request_options(create_token, session_token.c_str())),
                                     create_token, timeout, cancelled);
    if (created.code != RESPONSE_SUCCESS) {
        return {created.code, ""};
    }
    return {created.code, lookup_string(created.results.get(), "session_handle").value_or(session_path(session_token))};
}

// Errors are dropped because the session may already be gone. It can still block for up to 2 s.
void PortalBus::close_session(const std::string& session_handle) {
    try {
        call(session_handle.c_str(), SESSION_INTERFACE, "Close", nullptr, nullptr, std::chrono::seconds(2));
    } catch (const Error&) {
    }
}

} // namespace tessivo::platform::portal
