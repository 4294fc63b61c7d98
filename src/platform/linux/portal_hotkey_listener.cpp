/*
 * Turns one desktop-wide shortcut, bound through the GlobalShortcuts portal, into press and
 * release callbacks. start() checks the interface on the caller's thread and then launches _run(),
 * which subscribes to the portal's signals, lets _bind() create the session and request the
 * shortcut, and iterates its own main context until stop() wakes it. A signal goes from
 * on_portal_signal() through PortalSignalTarget, which checks its type, to _on_signal(), which
 * filters it by session and shortcut id. Status, notice and trigger are shared between threads
 * under _mutex. The hotkey and callbacks are read without a lock, so register_hotkey() belongs
 * before start().
 */
#include "platform/linux/portal_hotkey_listener.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "platform/linux/desktop_shortcuts.h"
#include "platform/linux/portal_bus.h"

#include <cstdlib>

namespace tessivo::platform::portal {

namespace {

constexpr const char* INTERFACE = "org.freedesktop.portal.GlobalShortcuts";

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.platform");
}

// The trigger the desktop describes for our shortcut in an a(sa{sv}) list;
// nothing when the list does not hold it.
std::optional<std::string> trigger_in(GVariant* shortcuts) {
    // lookup() yields null when the results hold no list, and the type must match before the
    // iterator's format string below may be used on it.
    if (shortcuts == nullptr || !g_variant_is_of_type(shortcuts, G_VARIANT_TYPE("a(sa{sv})"))) {
        return std::nullopt;
    }
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* id = nullptr;
    GVariant* properties = nullptr;
    std::optional<std::string> found;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &properties)) {
        // "@a{sv}" hands out a new reference for each entry, which this holder releases at the end
        // of the pass; "&s" only borrows the id from the list.
        VariantPtr owned(properties);
        if (!found && std::string_view(id) == PortalHotkeyListener::SHORTCUT_ID) {
            // An entry without a description gives "", which differs from nothing: "" means bound
            // with an unknown trigger, nothing means the shortcut is not in the list.
            found = lookup_string(properties, "trigger_description").value_or("");
        }
    }
    return found;
}

void on_portal_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                      GVariant* parameters, gpointer user_data);

} // namespace

// A friend of PortalHotkeyListener, so that the plain GLib callback can reach the private
// _on_signal() through it.
struct PortalSignalTarget {
    static void deliver(PortalHotkeyListener& listener, const char* name, GVariant* parameters);
};

namespace {

void on_portal_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                      GVariant* parameters, gpointer user_data) {
    // No exception may cross into GLib.
    try {
        // user_data is the listener that _run() passed when subscribing. It outlives the
        // subscription, because stop() joins the thread and the destructor calls stop().
        PortalSignalTarget::deliver(*static_cast<PortalHotkeyListener*>(user_data), signal, parameters);
    } catch (const std::exception& e) {
        log()->error("Global shortcut signal {} failed: {}", signal, e.what());
    }
}

} // namespace

PortalHotkeyListener::PortalHotkeyListener(HotkeyMode mode, Options options)
    : _mode(mode), _options(std::move(options)) {
    if (_options.current_desktop.empty()) {
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        // getenv() returns null for an unset variable, and a std::string must not be built from
        // null.
        _options.current_desktop = desktop != nullptr ? desktop : "";
    }
}

PortalHotkeyListener::~PortalHotkeyListener() {
    // A std::thread that is still joinable ends the process when it is destroyed, so the thread is
    // joined here at the latest.
    stop();
}

bool PortalHotkeyListener::available(PortalBus& bus, std::chrono::milliseconds timeout) {
    return bus.interface_version(INTERFACE, timeout).has_value();
}

void PortalHotkeyListener::register_hotkey(const std::string& hotkey, Callback on_press, Callback on_release) {
    _hotkey = hotkey;
    // An empty on_press becomes a callback that does nothing, so _on_signal() can call it
    // unchecked. on_release may stay empty and is tested before each call.
    _on_press = on_press ? std::move(on_press) : Callback([] {});
    _on_release = std::move(on_release);
}

void PortalHotkeyListener::start() {
    // The thread stays joinable after a refused or failed binding too, so another attempt needs
    // stop() first.
    if (_thread.joinable()) {
        return;
    }
    _bus = _options.bus ? _options.bus : PortalBus::session();
    if (!available(*_bus, _options.call_timeout)) {
        _set(Status::failed,
             "This desktop offers no global shortcuts to applications. " +
                 binding_hint(_options.current_desktop, _hotkey, _mode),
             "");
        throw Error("the desktop portal offers no global shortcuts");
    }
    // Cleared because an earlier stop() left it true, which would make _bind() give up at once.
    _stopping = false;
    // Set before the thread exists, so that a wait_for_outcome() after start() does not return on
    // the status of an earlier run.
    _set(Status::binding, "", "");
    // Created here and not on the new thread, so that stop() has a context to wake as soon as
    // start() has returned.
    _loop = g_main_context_new();
    _thread_started = true;
    _thread = named_thread("portal-hotkey", [this] { _run(); });
}

void PortalHotkeyListener::stop() {
    if (!_thread.joinable()) {
        return;
    }
    // The flag goes up before the wakeup, as _run() tests it before each blocking iteration. A
    // wakeup that lands between that test and the iteration is not lost: GLib then makes the next
    // iteration return without blocking.
    _stopping = true;
    g_main_context_wakeup(static_cast<GMainContext*>(_loop.load()));
    _thread.join();
    // Released only after the join, since _run() uses the context until its last line.
    g_main_context_unref(static_cast<GMainContext*>(_loop.exchange(nullptr)));
    // The join makes it sound to read _active here. A shortcut still held gets its release now, on
    // the thread that called stop().
    if (_active) {
        _active = false;
        if (_on_release) {
            _on_release();
        }
    }
    std::lock_guard lock(_mutex);
    // Refused and failed are kept, so the outcome can still be read after stopping. A binding that
    // was interrupted has reported nothing and becomes idle here.
    if (_status == Status::binding || _status == Status::bound) {
        _status = Status::idle;
    }
    _changed.notify_all();
}

void PortalHotkeyListener::_run() {
    auto* context = static_cast<GMainContext*>(_loop.load());
    // GDBus delivers a subscription's signals in the context that was the thread's default when
    // subscribing, so the push has to precede the subscription.
    g_main_context_push_thread_default(context);
    GDBusConnection* connection = _bus->connection();
    // Subscribed before anything is bound, so no activation can be missed.
    const guint subscription =
        g_dbus_connection_signal_subscribe(connection, DESKTOP_SERVICE, INTERFACE, nullptr, DESKTOP_PATH, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, on_portal_signal, this, nullptr);
    try {
        // Signals that arrive while _bind() waits stay queued in this context until the loop below
        // runs, and by then _session is set for _on_signal() to compare with.
        const bool bound = _bind(*_bus);
        while (bound && !_stopping) {
            g_main_context_iteration(context, TRUE);
        }
    } catch (const std::exception& e) {
        log()->warn("Global shortcut through the desktop portal failed: {}", e.what());
        _set(Status::failed,
             "The desktop's global shortcut did not work (" + std::string(e.what()) + "). " +
                 binding_hint(_options.current_desktop, _hotkey, _mode),
             "");
    }
    g_dbus_connection_signal_unsubscribe(connection, subscription);
    // Reached after a normal stop and also when the binding was refused or threw once the session
    // existed, so no session is left open on those paths.
    if (!_session.empty()) {
        _bus->close_session(_session);
        _session.clear();
    }
    // Runs what GLib still has queued, without blocking. A signal dispatched now would no longer
    // match the cleared _session.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
}

// Returns true only once the desktop lists the shortcut as bound. On false the status is already
// refused or failed, except when stopping, where stop() settles it. Errors thrown by the bus go to
// _run(), which reports them as failed.
bool PortalHotkeyListener::_bind(PortalBus& bus) {
    SessionResponse created = bus.create_session(INTERFACE, "shortcuts", _options.answer_timeout, &_stopping);
    // Tested before the response code, because a cancelled wait returns RESPONSE_OTHER and would
    // otherwise be reported as a refusal.
    if (_stopping) {
        return false;
    }
    if (created.code != RESPONSE_SUCCESS) {
        log()->warn("The desktop refused a global shortcuts session (response {})", created.code);
        _set(Status::refused,
             "The desktop refused global shortcuts to Tessivo. " +
                 binding_hint(_options.current_desktop, _hotkey, _mode),
             "");
        return false;
    }
    // Stored before the shortcut is requested, so that _run() closes the session whatever the
    // request leads to.
    _session = created.handle;

    const std::string trigger = portal_trigger(_hotkey);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(
        &properties, "{sv}", "description",
        g_variant_new_string(_mode == HotkeyMode::toggle ? "Start or stop a dictation" : "Hold to dictate"));
    // Only a preference: the desktop may choose another trigger, which _trigger_reported() finds
    // out by comparing.
    g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    g_variant_builder_add(&shortcuts, "(s@a{sv})", SHORTCUT_ID, g_variant_builder_end(&properties));
    const std::string bind_token = PortalBus::new_token("bind");
    // bind_token appears twice because request() waits on the path made from it, so it has to
    // equal the handle_token inside the options. The tuple takes over the floating variants from
    // the builders.
    PortalResponse bound =
        bus.request(INTERFACE, "BindShortcuts",
                    g_variant_new("(o@a(sa{sv})s@a{sv})", _session.c_str(), g_variant_builder_end(&shortcuts), "",
                                  request_options(bind_token)),
                    bind_token, _options.answer_timeout, &_stopping);
    if (_stopping) {
        return false;
    }
    const std::string hint = binding_hint(_options.current_desktop, _hotkey, _mode);
    // A cancelled answer is a decision and becomes refused; other non-zero codes become failed.
    if (bound.code == RESPONSE_CANCELLED) {
        log()->warn("The desktop refused the global shortcut {}", trigger);
        _set(Status::refused, "The desktop refused the global shortcut " + readable_hotkey(_hotkey) + ". " + hint, "");
        return false;
    }
    if (bound.code != RESPONSE_SUCCESS) {
        log()->warn("The desktop could not bind the global shortcut {} (response {})", trigger, bound.code);
        _set(Status::failed, "The desktop could not bind the global shortcut " + readable_hotkey(_hotkey) + ". " + hint,
             "");
        return false;
    }
    VariantPtr list = lookup(bound.results.get(), "shortcuts", "a(sa{sv})");
    std::optional<std::string> described = trigger_in(list.get());
    // A successful response alone does not prove the binding; the shortcut must also appear in the
    // returned list.
    if (!described) {
        log()->warn("The desktop left the global shortcut {} unbound", trigger);
        _set(Status::refused, "The desktop did not bind the global shortcut " + readable_hotkey(_hotkey) + ". " + hint,
             "");
        return false;
    }
    log()->info("Hotkey bound through the desktop's global shortcuts as '{}'",
                described->empty() ? trigger : *described);
    _trigger_reported(*described);
    return true;
}

// Used for the first binding and for later changes. The status is bound either way, and a notice
// is set only when the desktop names a trigger that differs from the hotkey. A later matching
// trigger clears that notice.
void PortalHotkeyListener::_trigger_reported(const std::string& trigger) {
    if (trigger.empty() || same_trigger(_hotkey, trigger)) {
        _set(Status::bound, "", trigger);
        return;
    }
    log()->warn("The desktop bound the hotkey as '{}' instead of '{}'", trigger, readable_hotkey(_hotkey));
    _set(Status::bound,
         "The desktop set the dictation shortcut to " + trigger + " instead of " + readable_hotkey(_hotkey) +
             ". Press " + trigger + ", or change it in the desktop's shortcut settings.",
         trigger);
}

void PortalSignalTarget::deliver(PortalHotkeyListener& listener, const char* name, GVariant* parameters) {
    const std::string_view signal(name);
    if (signal == "Activated" || signal == "Deactivated") {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) {
            return;
        }
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        // The "&" strings point into parameters and are valid only during this call. The two nulls
        // skip the timestamp and the options.
        g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
        listener._on_signal(name, session, id, nullptr);
    } else if (signal == "ShortcutsChanged") {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) {
            return;
        }
        const gchar* session = nullptr;
        GVariant* shortcuts = nullptr;
        g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &shortcuts);
        VariantPtr owned(shortcuts);
        if (auto trigger = trigger_in(shortcuts)) {
            listener._on_signal(name, session, PortalHotkeyListener::SHORTCUT_ID, trigger->c_str());
        }
    }
}

void PortalHotkeyListener::_on_signal(const char* name, const char* session, const char* shortcut_id,
                                      const char* trigger) {
    // The subscription covers the whole interface without naming a session, so signals of other
    // sessions are dropped here.
    if (_session != session || std::string_view(shortcut_id) != SHORTCUT_ID) {
        return;
    }
    const std::string_view signal(name);
    if (signal == "Activated") {
        if (!_active) {
            // Set before the callback, so that a press that throws is still followed by its
            // release. Activated, Activated, Deactivated gives one press and one release.
            _active = true;
            _on_press();
        }
    } else if (signal == "Deactivated") {
        if (_active) {
            _active = false;
            if (_on_release) {
                _on_release();
            }
        }
    } else if (signal == "ShortcutsChanged" && trigger != nullptr) {
        log()->info("The desktop changed the dictation shortcut to '{}'", trigger);
        _trigger_reported(trigger);
    }
}

void PortalHotkeyListener::_set(Status status, std::string notice, std::string trigger) {
    // Only the listener's own thread reports: start() throws instead. The
    // owner is told before the outcome is visible to anyone waiting for it.
    if ((status == Status::refused || status == Status::failed) && _thread_started && on_failure) {
        // Called without _mutex held, so the owner may call status() or notice() from it, and
        // before notice is moved from below.
        on_failure(notice);
    }
    std::lock_guard lock(_mutex);
    _status = status;
    _notice = std::move(notice);
    _trigger = std::move(trigger);
    _changed.notify_all();
}

std::string PortalHotkeyListener::notice() const {
    std::lock_guard lock(_mutex);
    return _notice;
}

PortalHotkeyListener::Status PortalHotkeyListener::status() const {
    std::lock_guard lock(_mutex);
    return _status;
}

std::string PortalHotkeyListener::bound_trigger() const {
    std::lock_guard lock(_mutex);
    return _trigger;
}

// Returns at once unless a binding is in progress, so before start() it gives idle. After a
// timeout it returns binding.
PortalHotkeyListener::Status PortalHotkeyListener::wait_for_outcome(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    _changed.wait_for(lock, timeout, [&] { return _status != Status::binding; });
    return _status;
}

} // namespace tessivo::platform::portal
