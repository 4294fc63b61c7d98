#pragma once

#include "platform/contracts/hotkey_listener.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tessivo::platform::portal {

class PortalBus;
struct PortalSignalTarget;

// How a PortalHotkeyListener reaches the portal.
struct PortalHotkeyOptions {
    std::shared_ptr<PortalBus> bus; // empty: the session bus
    std::string current_desktop;    // XDG_CURRENT_DESKTOP, for the binding hint
    std::chrono::milliseconds call_timeout{5000};
    // How long the desktop may take to answer, a dialog for the user included.
    std::chrono::milliseconds answer_timeout{120000};
};

// The hotkey through the desktop's global shortcuts portal
// (org.freedesktop.portal.GlobalShortcuts): a session with one shortcut bound
// with the hotkey as its preferred trigger; Activated calls on_press and
// Deactivated on_release, so push-to-talk works where the desktop reports
// releases. start() only checks that the portal offers the interface: the
// session, the binding (which may wait for the user's answer in a desktop
// dialog) and the signals run on the listener's own thread "portal-hotkey",
// where the callbacks are called. register_hotkey, start and stop on the
// owner's thread; status and notice from any thread.
class PortalHotkeyListener : public HotkeyListener {
public:
    enum class Status { idle, binding, bound, refused, failed };

    using Options = PortalHotkeyOptions;

    // The id of the one shortcut in the session.
    static constexpr const char* SHORTCUT_ID = "dictation";

    explicit PortalHotkeyListener(HotkeyMode mode = HotkeyMode::toggle, Options options = {});
    ~PortalHotkeyListener() override;

    // Whether the portal on `bus` offers global shortcuts (answers within `timeout`).
    static bool available(PortalBus& bus, std::chrono::milliseconds timeout = std::chrono::seconds(3));

    void register_hotkey(const std::string& hotkey, Callback on_press, Callback on_release = {}) override;
    // Throws tessivo::Error when there is no session bus or the portal offers
    // no global shortcuts.
    void start() override;
    // Closes the session. A push-to-talk still held is released first.
    void stop() override;
    std::string notice() const override;
    bool start_checks_hotkey() const override { return false; }

    Status status() const;
    // The trigger as the desktop describes it after binding ("" until known).
    std::string bound_trigger() const;
    // Waits until the binding has an outcome (bound, refused or failed) or `timeout` passes.
    Status wait_for_outcome(std::chrono::milliseconds timeout) const;

private:
    friend struct PortalSignalTarget;

    void _run();
    // Creates the session and binds the shortcut; false when that did not work out.
    bool _bind(PortalBus& bus);
    void _on_signal(const char* name, const char* session, const char* shortcut_id, const char* trigger);
    void _set(Status status, std::string notice, std::string trigger);
    void _trigger_reported(const std::string& trigger);

    HotkeyMode _mode;
    Options _options;
    std::string _hotkey;
    Callback _on_press = [] {};
    Callback _on_release;
    std::shared_ptr<PortalBus> _bus;
    std::thread _thread;
    bool _thread_started = false; // set before the thread starts, never cleared
    std::atomic<bool> _stopping{false};
    std::atomic<void*> _loop{nullptr}; // the thread's GMainLoop while it listens
    std::string _session;              // written before the loop runs, on the listener's thread
    bool _active = false;              // push-to-talk held; listener's thread (and stop after the join)

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    Status _status = Status::idle;
    std::string _notice;
    std::string _trigger;
};

} // namespace tessivo::platform::portal
