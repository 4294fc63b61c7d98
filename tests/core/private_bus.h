// Test helpers for the Secret Service tests: a private D-Bus session bus, and
// child programs that talk on it.
#pragma once

#include "support/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessivo::test {

// Owns the Secret Service's name on the bus at argv[1] and never answers.
inline const char* const SILENT_OWNER = R"(
import sys, dbus
bus = dbus.bus.BusConnection(sys.argv[1])
bus.request_name("org.freedesktop.secrets")
print("ready", flush=True)
sys.stdin.read()  # never reads the bus: calls stay unanswered until the test ends
)";

// A child process whose standard input stays open until destruction.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        _pid = ::fork();
        if (_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            exec_in_child(argv);
        }
        ::close(in[0]);
        ::close(out[1]);
        _stdin = in[1];
        _stdout = ::fdopen(out[0], "r");
    }
    ~Child() {
        ::close(_stdin);
        stop();
        std::fclose(_stdout);
    }
    std::string read_line() {
        char buf[4096] = {};
        return std::fgets(buf, sizeof buf, _stdout) ? std::string(buf) : std::string();
    }
    // Ends the child now (SIGTERM) and waits for it.
    void stop() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            ::waitpid(_pid, nullptr, 0);
            _pid = -1;
        }
    }

private:
    pid_t _pid = -1;
    int _stdin = -1;
    FILE* _stdout = nullptr;
};

// A private session bus, running until destruction or stop().
class PrivateBus {
public:
    explicit PrivateBus(const std::filesystem::path& dir)
        : address("unix:path=" + (dir / "bus").string()),
          _daemon({"dbus-daemon", "--session", "--address=" + address, "--nofork", "--print-address"}) {
        if (_daemon.read_line().empty()) {
            throw std::runtime_error("dbus-daemon did not start");
        }
    }
    void stop() { _daemon.stop(); }

    const std::string address;

private:
    Child _daemon;
};

} // namespace tessivo::test
