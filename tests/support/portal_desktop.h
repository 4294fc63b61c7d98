#pragma once

#include "support/temp_home.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessivo::test {

// The desktop's side of the portal: a backend implementing
// org.freedesktop.impl.portal.GlobalShortcuts and .RemoteDesktop (and the
// Session objects they create) as the published interface files describe,
// answering the way the test tells it and recording what it was asked.
// Runs on its own thread and bus connection; every member is thread-safe.
class PortalBackend {
public:
    // How the desktop answers a request: granted, refused by the user, or failed.
    enum class Answer { grant = 0, refuse = 1, fail = 2 };

    struct Bind {
        std::string session;
        std::string id;
        std::string description;
        std::string preferred_trigger;
    };
    struct Key {
        int keysym;
        unsigned state; // 1 pressed, 0 released
    };

    // Scripting.
    void answer_sessions(Answer answer);
    void answer_binds(Answer answer);
    // What the desktop reports as the bound trigger; empty: the preferred trigger as asked.
    void describe_trigger(std::string description);
    void answer_start(Answer answer);
    // Devices the user grants at Start (1 keyboard, 2 pointer, 4 touchscreen).
    void grant_devices(unsigned types);

    // The desktop's events for a session's shortcut.
    void activate(const std::string& session, const std::string& id);
    void deactivate(const std::string& session, const std::string& id);
    void change_trigger(const std::string& session, const std::string& id, const std::string& description);

    // What was asked.
    std::vector<Bind> binds() const;
    std::vector<std::string> sessions() const; // every session created, in order
    std::vector<std::string> closed_sessions() const;
    std::vector<Key> keys() const;
    // The options of every SelectDevices call, printed ("{'types': <uint32 1>}").
    std::vector<std::string> select_devices_options() const;
    // Waits until `n` keys have arrived; false when `timeout` passes first.
    bool wait_for_keys(size_t n, std::chrono::milliseconds timeout) const;

    // Implementation (called on the backend's thread).
    struct State;
    explicit PortalBackend(const std::string& bus_address, const std::string& name);
    ~PortalBackend();
    PortalBackend(const PortalBackend&) = delete;
    PortalBackend& operator=(const PortalBackend&) = delete;

private:
    void _emit(const char* signal, const std::string& session, const std::string& id);

    std::unique_ptr<State> _state;
    std::thread _thread;
};

// The text that keys sent to the backend type (read back with xkbcommon):
// each character a press followed by its release; what breaks that pattern
// is described in `problems`.
std::string typed_text(const std::vector<PortalBackend::Key>& keys, std::string& problems);

// A private session bus with the real xdg-desktop-portal frontend on it, and
// our backend chosen for the desktop "tessivotest" (XDG_CURRENT_DESKTOP, a
// .portal file in XDG_DESKTOP_PORTAL_DIR). `interfaces` are the impl
// interfaces the backend announces, so a test can leave one out and see the
// frontend not offer it. One per test; everything ends with it.
class PortalDesktop {
public:
    explicit PortalDesktop(const std::vector<std::string>& interfaces = {"org.freedesktop.impl.portal.GlobalShortcuts",
                                                                         "org.freedesktop.impl.portal.RemoteDesktop"});
    ~PortalDesktop();
    PortalDesktop(const PortalDesktop&) = delete;
    PortalDesktop& operator=(const PortalDesktop&) = delete;

    const std::string& address() const { return _address; }
    PortalBackend& backend() { return *_backend; }
    // The frontend's own log (started with --verbose).
    std::string frontend_log() const;

private:
    TempDir _dir;
    std::string _address;
    pid_t _bus_pid = -1;
    pid_t _frontend_pid = -1;
    std::unique_ptr<PortalBackend> _backend;
};

} // namespace tessivo::test
