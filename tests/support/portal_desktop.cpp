/*
 * Runs the installed portal frontend on a private D-Bus daemon, with a backend that the test
 * controls in place of a real desktop. PortalDesktop starts the daemon, the backend and the
 * frontend in that order and ends them in reverse. Portal calls reach the backend through the
 * frontend; PortalBackend answers them on its own thread, running a GLib main loop, by the answers
 * the test has set, and records them in a State shared under one mutex. Tests read copies of these
 * records, wait for keys, send shortcut signals back, and turn recorded keys into text with
 * typed_text().
 */
#include "support/portal_desktop.h"

#include "support/process.h"

#include <gio/gio.h>
#include <xkbcommon/xkbcommon.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#ifndef TESSIVO_PORTAL_INTERFACES_DIR
#define TESSIVO_PORTAL_INTERFACES_DIR "/usr/share/dbus-1/interfaces"
#endif
#ifndef TESSIVO_PORTAL_FRONTEND
#define TESSIVO_PORTAL_FRONTEND "/usr/libexec/xdg-desktop-portal"
#endif

namespace tessivo::test {

namespace fs = std::filesystem;

namespace {

// Owned by the backend and named in the portal file, which is how the frontend finds it.
constexpr const char* BACKEND_NAME = "org.freedesktop.impl.portal.desktop.tessivotest";
constexpr const char* BACKEND_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SHORTCUTS = "org.freedesktop.impl.portal.GlobalShortcuts";
constexpr const char* REMOTE = "org.freedesktop.impl.portal.RemoteDesktop";
constexpr const char* SESSION = "org.freedesktop.impl.portal.Session";

// Parses the installed description of one interface. The caller owns the result and frees it with
// g_dbus_node_info_unref(); a missing or unreadable file throws.
GDBusNodeInfo* load_interface(const std::string& name) {
    const std::string path = std::string(TESSIVO_PORTAL_INTERFACES_DIR) + "/" + name + ".xml";
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("portal interface file missing: " + path + " (install xdg-desktop-portal-dev)");
    }
    std::stringstream text;
    text << in.rdbuf();
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(text.str().c_str(), &error);
    if (info == nullptr) {
        std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot read " + path + ": " + message);
    }
    return info;
}

// Starts a program with its output in a log file, no input, and `env` added to the inherited
// environment. The caller has to pass the returned pid to end_process(), which also reaps the
// child.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& log) {
    pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) {
            ::dup2(null, 0);
        }
        for (const auto& [k, v] : env) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        // The child must not return from here, or a second copy of the test would run on.
        exec_in_child(argv);
    }
    return pid;
}

// Asks the process to end, waits up to 200 times 10 ms, then kills it; either way the child is
// reaped. The pid becomes -1, so a second call does nothing. The first check matters because
// kill() with 0 or -1 would signal whole groups of processes.
void end_process(pid_t& pid) {
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// True once something accepts connections on the socket: the file appears
// at bind(), a moment before the daemon listens on it.
bool accepts_connections(const fs::path& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path.string();
    // The path needs room for a closing zero byte, which the zeroed address supplies. A longer
    // path counts as not connected, so the caller's wait runs out.
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// Checks the condition before the time, so it is tried at least once, then every 10 ms or so.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A failed call or one that takes over a second counts as no owner, so that a caller polling it
// simply tries again.
bool name_has_owner(GDBusConnection* connection, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (reply == nullptr) {
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

// Builds the reply that the request methods share: a response code and a dictionary of results.
// Takes over a floating `results`; null stands for an empty dictionary, as the format needs one.
GVariant* response(PortalBackend::Answer answer, GVariant* results = nullptr) {
    if (results == nullptr) {
        GVariantBuilder empty;
        g_variant_builder_init(&empty, G_VARIANT_TYPE_VARDICT);
        results = g_variant_builder_end(&empty);
    }
    return g_variant_new("(u@a{sv})", static_cast<guint32>(answer), results);
}

} // namespace

// What the test sets and the backend records, shared by the test's threads and the GLib thread.
// The mutex guards the answers and the records, and `changed` is signalled when a record is added
// or the thread has started. The GLib objects are made before `ready` is set and released only
// after the thread is joined.
struct PortalBackend::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Answer session_answer = Answer::grant;
    Answer bind_answer = Answer::grant;
    Answer start_answer = Answer::grant;
    unsigned devices = 1;
    std::string trigger_description;
    std::vector<Bind> binds;
    std::vector<std::string> sessions;
    std::vector<std::string> closed;
    std::vector<Key> keys;
    std::vector<std::string> select_options;
    // Registration id by session path, needed to take the object off the bus on Close.
    std::map<std::string, guint> session_objects;
    std::map<std::string, unsigned> selected; // session -> device types asked for

    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* shortcuts_info = nullptr;
    GDBusNodeInfo* remote_info = nullptr;
    GDBusNodeInfo* session_info = nullptr;
    std::string error;
    bool ready = false;
};

namespace {

// Handles calls on a Session object. Close is recorded and removes the object, so the path stays
// in `sessions` and is added to `closed`; other methods just get an empty reply.
void session_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* state = static_cast<PortalBackend::State*>(user_data);
    if (std::string_view(method) == "Close") {
        std::lock_guard lock(state->mutex);
        state->closed.push_back(path);
        if (auto it = state->session_objects.find(path); it != state->session_objects.end()) {
            g_dbus_connection_unregister_object(state->connection, it->second);
            state->session_objects.erase(it);
        }
        state->changed.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable SESSION_VTABLE = {session_call, nullptr, nullptr, {}};

// Records a new session and puts its Session object on the bus (under the lock).
void add_session(PortalBackend::State& state, const std::string& path) {
    state.sessions.push_back(path);
    // Gives the frontend an object at the session's path on which it can call Close.
    const guint id = g_dbus_connection_register_object(
        state.connection, path.c_str(), state.session_info->interfaces[0], &SESSION_VTABLE, &state, nullptr, nullptr);
    state.session_objects[path] = id;
    state.changed.notify_all();
}

// CreateSession of either interface: a new session unless the test has the
// desktop refuse it (under the lock).
void create_session(PortalBackend::State& state, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const gchar* session = nullptr;
    g_variant_get(parameters, "(&o&o&sa{sv})", nullptr, &session, nullptr, nullptr);
    // A refused session is neither recorded nor registered, but is still answered with its code.
    if (state.session_answer == PortalBackend::Answer::grant) {
        add_session(state, session);
    }
    g_dbus_method_invocation_return_value(invocation, response(state.session_answer));
}

std::string string_option(GVariant* dict, const char* key) {
    GVariant* value = g_variant_lookup_value(dict, key, G_VARIANT_TYPE_STRING);
    if (value == nullptr) {
        return "";
    }
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
}

// Answers the GlobalShortcuts calls. The lock is held until the reply has been handed to GLib, so
// a thread woken by `changed` sees the call fully handled.
void shortcuts_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* state = static_cast<PortalBackend::State*>(user_data);
    std::unique_lock lock(state->mutex);
    const std::string_view name(method);
    if (name == "CreateSession") {
        create_session(*state, parameters, invocation);
    } else if (name == "BindShortcuts") {
        const gchar* session = nullptr;
        GVariant* shortcuts = nullptr;
        g_variant_get(parameters, "(&o&o@a(sa{sv})&sa{sv})", nullptr, &session, &shortcuts, nullptr, nullptr);
        GVariantBuilder bound;
        g_variant_builder_init(&bound, G_VARIANT_TYPE("a(sa{sv})"));
        GVariantIter iter;
        g_variant_iter_init(&iter, shortcuts);
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        // `id` is borrowed from the list, but `properties` is a new reference in each round and
        // has to be released there.
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
            PortalBackend::Bind bind{session, id, string_option(properties, "description"),
                                     string_option(properties, "preferred_trigger")};
            // Recorded before the answer is looked at, so refused binds are listed too.
            state->binds.push_back(bind);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&out, "{sv}", "description", g_variant_new_string(bind.description.c_str()));
            // A description set by the test applies to every shortcut: with "Ctrl+D" set, one
            // asking for "CTRL+ALT+x" is reported as "Ctrl+D".
            const std::string& trigger =
                state->trigger_description.empty() ? bind.preferred_trigger : state->trigger_description;
            g_variant_builder_add(&out, "{sv}", "trigger_description", g_variant_new_string(trigger.c_str()));
            g_variant_builder_add(&bound, "(s@a{sv})", id, g_variant_builder_end(&out));
            g_variant_unref(properties);
        }
        g_variant_unref(shortcuts);
        state->changed.notify_all();
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&bound));
        g_dbus_method_invocation_return_value(invocation,
                                              response(state->bind_answer, g_variant_builder_end(&results)));
    } else if (name == "ListShortcuts") {
        g_dbus_method_invocation_return_value(invocation, response(PortalBackend::Answer::grant));
    } else {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
}

// Answers the RemoteDesktop calls, holding the lock like shortcuts_call(). Methods without a
// branch of their own get an empty reply and leave no record.
void remote_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer user_data) {
    auto* state = static_cast<PortalBackend::State*>(user_data);
    std::unique_lock lock(state->mutex);
    const std::string_view name(method);
    if (name == "CreateSession") {
        create_session(*state, parameters, invocation);
    } else if (name == "SelectDevices") {
        const gchar* session = nullptr;
        GVariant* options = nullptr;
        g_variant_get(parameters, "(&o&o&s@a{sv})", nullptr, &session, nullptr, &options);
        // Printed with type annotations, so a test sees for example <uint32 1> and not just 1.
        gchar* printed = g_variant_print(options, TRUE);
        state->select_options.emplace_back(printed);
        g_free(printed);
        guint32 types = 0;
        g_variant_lookup(options, "types", "u", &types);
        state->selected[session] = types;
        g_variant_unref(options);
        state->changed.notify_all();
        g_dbus_method_invocation_return_value(invocation, response(PortalBackend::Answer::grant));
    } else if (name == "Start") {
        const gchar* session = nullptr;
        g_variant_get(parameters, "(&o&o&s&sa{sv})", nullptr, &session, nullptr, nullptr, nullptr);
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
        // What the test granted, whatever was asked for in SelectDevices.
        g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(state->devices));
        g_dbus_method_invocation_return_value(invocation,
                                              response(state->start_answer, g_variant_builder_end(&results)));
    } else if (name == "NotifyKeyboardKeysym") {
        gint32 keysym = 0;
        guint32 key_state = 0;
        g_variant_get(parameters, "(&oa{sv}iu)", nullptr, nullptr, &keysym, &key_state);
        state->keys.push_back({keysym, key_state});
        state->changed.notify_all();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

GVariant* shortcuts_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                             gpointer) {
    return std::string_view(name) == "version" ? g_variant_new_uint32(1) : nullptr;
}

GVariant* remote_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer) {
    const std::string_view property(name);
    if (property == "version") {
        return g_variant_new_uint32(1);
    }
    if (property == "AvailableDeviceTypes") {
        // Fixed; what Start reports as granted is set with grant_devices().
        return g_variant_new_uint32(7);
    }
    return nullptr;
}

const GDBusInterfaceVTable SHORTCUTS_VTABLE = {shortcuts_call, shortcuts_property, nullptr, {}};
const GDBusInterfaceVTable REMOTE_VTABLE = {remote_call, remote_property, nullptr, {}};

} // namespace

// Starts the backend and returns once it is connected and has asked for its name. The interface
// files are read here, before the thread exists, so a missing one can simply throw. Errors inside
// the thread come back through State::error.
PortalBackend::PortalBackend(const std::string& bus_address, const std::string& name)
    : _state(std::make_unique<State>()) {
    State& s = *_state;
    s.shortcuts_info = load_interface(SHORTCUTS);
    s.remote_info = load_interface(REMOTE);
    s.session_info = load_interface(SESSION);
    s.context = g_main_context_new();
    s.loop = g_main_loop_new(s.context, FALSE);
    _thread = std::thread([this, bus_address, name] {
        State& s = *_state;
        // Made the default before connecting and registering, so that GLib delivers the calls to
        // the loop run on this thread.
        g_main_context_push_thread_default(s.context);
        GError* error = nullptr;
        s.connection = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (s.connection != nullptr) {
            // Both interfaces are registered before the name is requested, so whoever sees the
            // name finds the objects in place.
            g_dbus_connection_register_object(s.connection, BACKEND_PATH, s.shortcuts_info->interfaces[0],
                                              &SHORTCUTS_VTABLE, &s, nullptr, nullptr);
            g_dbus_connection_register_object(s.connection, BACKEND_PATH, s.remote_info->interfaces[0], &REMOTE_VTABLE,
                                              &s, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                s.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                &error);
            if (reply != nullptr) {
                g_variant_unref(reply);
            }
        }
        {
            std::lock_guard lock(s.mutex);
            if (error != nullptr) {
                s.error = error->message;
                g_error_free(error);
            }
            s.ready = true;
            s.changed.notify_all();
        }
        // After an error the thread skips the loop and ends, so that the constructor can join it.
        if (s.connection != nullptr && s.error.empty()) {
            g_main_loop_run(s.loop);
        }
        if (s.connection != nullptr) {
            g_dbus_connection_close_sync(s.connection, nullptr, nullptr);
        }
        g_main_context_pop_thread_default(s.context);
    });
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.ready; });
    if (!s.error.empty()) {
        const std::string message = s.error;
        lock.unlock();
        // A constructor that throws does not run its destructor, and destroying a thread that was
        // not joined would end the program.
        _thread.join();
        throw std::runtime_error("portal backend cannot start: " + message);
    }
}

PortalBackend::~PortalBackend() {
    State& s = *_state;
    // May be called from another thread. The join comes before the releases below, since the
    // thread uses these objects to its end.
    g_main_loop_quit(s.loop);
    _thread.join();
    if (s.connection != nullptr) {
        g_object_unref(s.connection);
    }
    g_main_loop_unref(s.loop);
    g_main_context_unref(s.context);
    g_dbus_node_info_unref(s.shortcuts_info);
    g_dbus_node_info_unref(s.remote_info);
    g_dbus_node_info_unref(s.session_info);
}

void PortalBackend::answer_sessions(Answer answer) {
    std::lock_guard lock(_state->mutex);
    _state->session_answer = answer;
}

void PortalBackend::answer_binds(Answer answer) {
    std::lock_guard lock(_state->mutex);
    _state->bind_answer = answer;
}

// An empty description goes back to echoing the preferred trigger.
void PortalBackend::describe_trigger(std::string description) {
    std::lock_guard lock(_state->mutex);
    _state->trigger_description = std::move(description);
}

void PortalBackend::answer_start(Answer answer) {
    std::lock_guard lock(_state->mutex);
    _state->start_answer = answer;
}

void PortalBackend::grant_devices(unsigned types) {
    std::lock_guard lock(_state->mutex);
    _state->devices = types;
}

// Sends a shortcut signal from the calling thread to every listener on the bus. `session` is the
// path the frontend gave in CreateSession, as listed by sessions(). The time is in milliseconds,
// from microseconds divided by 1000, and the flush returns once the signal is written out.
void PortalBackend::_emit(const char* signal, const std::string& session, const std::string& id) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_dbus_connection_emit_signal(_state->connection, nullptr, BACKEND_PATH, SHORTCUTS, signal,
                                  g_variant_new("(ost@a{sv})", session.c_str(), id.c_str(),
                                                static_cast<guint64>(g_get_real_time() / 1000),
                                                g_variant_builder_end(&options)),
                                  nullptr);
    g_dbus_connection_flush_sync(_state->connection, nullptr, nullptr);
}

void PortalBackend::activate(const std::string& session, const std::string& id) {
    _emit("Activated", session, id);
}

void PortalBackend::deactivate(const std::string& session, const std::string& id) {
    _emit("Deactivated", session, id);
}

// Reports a new trigger for one shortcut. It only sends the signal: binds() and the description
// used in later binds do not change.
void PortalBackend::change_trigger(const std::string& session, const std::string& id, const std::string& description) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "trigger_description", g_variant_new_string(description.c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&properties));
    g_dbus_connection_emit_signal(_state->connection, nullptr, BACKEND_PATH, SHORTCUTS, "ShortcutsChanged",
                                  g_variant_new("(o@a(sa{sv}))", session.c_str(), g_variant_builder_end(&list)),
                                  nullptr);
    g_dbus_connection_flush_sync(_state->connection, nullptr, nullptr);
}

// This and the following readers return copies, which later calls do not change. The lists only
// grow, from the start of the backend.
std::vector<PortalBackend::Bind> PortalBackend::binds() const {
    std::lock_guard lock(_state->mutex);
    return _state->binds;
}

std::vector<std::string> PortalBackend::sessions() const {
    std::lock_guard lock(_state->mutex);
    return _state->sessions;
}

std::vector<std::string> PortalBackend::closed_sessions() const {
    std::lock_guard lock(_state->mutex);
    return _state->closed;
}

std::vector<PortalBackend::Key> PortalBackend::keys() const {
    std::lock_guard lock(_state->mutex);
    return _state->keys;
}

std::vector<std::string> PortalBackend::select_devices_options() const {
    std::lock_guard lock(_state->mutex);
    return _state->select_options;
}

// Presses and releases count separately and from the start of the backend, so two typed letters
// need an `n` of 4. False if the time runs out first.
bool PortalBackend::wait_for_keys(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_state->mutex);
    return _state->changed.wait_for(lock, timeout, [&] { return _state->keys.size() >= n; });
}

// Builds a desktop that offers just `interfaces`. Each part is up before the next starts, because
// the backend connects to the bus and the frontend looks for the backend.
PortalDesktop::PortalDesktop(const std::vector<std::string>& interfaces) {
    const fs::path dir = _dir.path();
    fs::create_directories(dir / "portals");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    {
        // Both files are closed at the end of this block, so that they are complete before the
        // daemons read them.
        std::ofstream conf(dir / "bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                "<busconfig><type>session</type><listen>unix:path="
             << (dir / "bus").string()
             << "</listen><auth>EXTERNAL</auth>"
                "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        std::ofstream portal(dir / "portals" / "tessivotest.portal");
        portal << "[portal]\nDBusName=" << BACKEND_NAME << "\nInterfaces=";
        // Every name ends in a semicolon, the last one too. The backend implements both interfaces
        // in any case; this list decides which the frontend uses.
        for (const auto& i : interfaces) {
            portal << i << ";";
        }
        // Has to match the XDG_CURRENT_DESKTOP given to the frontend below.
        portal << "\nUseIn=tessivotest\n";
    }
    _address = "unix:path=" + (dir / "bus").string();
    // The --nofork option keeps the daemon in the process whose pid is stored here, so
    // end_process() reaches it.
    _bus_pid = spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()}, {}, dir / "bus.log");
    if (!wait_until([&] { return accepts_connections(dir / "bus"); }, std::chrono::seconds(10))) {
        end_process(_bus_pid);
        throw std::runtime_error("the private D-Bus daemon did not start");
    }
    // Has to own its name before the frontend runs: the bus configuration names no service
    // folders, so the daemon cannot start it on demand.
    _backend = std::make_unique<PortalBackend>(_address, BACKEND_NAME);
    // The frontend sees only this bus, this desktop and these portal files; no
    // other backend (a GTK or GNOME one installed on the machine) is reachable.
    _frontend_pid = spawn({TESSIVO_PORTAL_FRONTEND, "--verbose", "--replace"},
                          {{"DBUS_SESSION_BUS_ADDRESS", _address},
                           {"XDG_CURRENT_DESKTOP", "tessivotest"},
                           {"XDG_DESKTOP_PORTAL_DIR", (dir / "portals").string()},
                           {"HOME", (dir / "home").string()},
                           {"XDG_DATA_HOME", (dir / "home" / "data").string()},
                           {"XDG_CONFIG_HOME", (dir / "home" / "config").string()},
                           {"XDG_RUNTIME_DIR", (dir / "runtime").string()},
                           {"GIO_USE_VFS", "local"}},
                          dir / "frontend.log");
    GDBusConnection* probe = g_dbus_connection_new_for_address_sync(
        _address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    const bool up =
        probe != nullptr &&
        wait_until([&] { return name_has_owner(probe, "org.freedesktop.portal.Desktop"); }, std::chrono::seconds(20));
    if (probe != nullptr) {
        g_dbus_connection_close_sync(probe, nullptr, nullptr);
        g_object_unref(probe);
    }
    if (!up) {
        // Goes into the message, since no object remains on which to call frontend_log().
        const std::string log = frontend_log();
        // Same order as in the destructor, which does not run when the constructor throws.
        end_process(_frontend_pid);
        _backend.reset();
        end_process(_bus_pid);
        throw std::runtime_error("xdg-desktop-portal did not come up on the private bus:\n" + log);
    }
}

PortalDesktop::~PortalDesktop() {
    // The frontend goes first, as it uses the other two; the backend still needs the bus to close
    // its connection in order.
    end_process(_frontend_pid);
    _backend.reset();
    end_process(_bus_pid);
}

std::string PortalDesktop::frontend_log() const {
    std::ifstream in(_dir.path() / "frontend.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Turns recorded keys into the text they type. Keys must come in pairs, a press (state 1) at an
// even index and the release (0) of the same keysym after it. Breaks of this rule are added to
// `problems`, and the text is still built from the presses: h down, i down, i up gives "hi" and
// reports keys 1 and 2.
std::string typed_text(const std::vector<PortalBackend::Key>& keys, std::string& problems) {
    std::string text;
    for (size_t i = 0; i < keys.size(); ++i) {
        const auto& key = keys[i];
        if (key.state != (i % 2 == 0 ? 1u : 0u) || (i % 2 == 1 && keys[i - 1].keysym != key.keysym)) {
            problems += "key " + std::to_string(i) + " is not a press followed by its release; ";
        }
        if (key.state != 1) {
            continue;
        }
        // Would come out as a carriage return from the conversion below, where the text should
        // have a newline.
        if (key.keysym == XKB_KEY_Return) {
            text += '\n';
            continue;
        }
        char utf8[8] = {};
        if (xkb_keysym_to_utf8(static_cast<xkb_keysym_t>(key.keysym), utf8, sizeof utf8) <= 0) {
            problems += "keysym " + std::to_string(key.keysym) + " types nothing; ";
            continue;
        }
        text += utf8;
    }
    return text;
}

} // namespace tessivo::test
