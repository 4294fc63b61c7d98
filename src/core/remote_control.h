#pragma once

#include "core/errors.h"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// Control of the running instance from outside: "tessivo --toggle" and its
// siblings, and a second start that hands over to the first. One Unix stream
// socket in a folder private to the user; one request line, one reply line.
namespace tessivo::remote_control {

// Longest request line accepted, newline included; longer ones are refused.
constexpr std::size_t MAX_REQUEST_BYTES = 64;
// Longest reply line a client reads.
constexpr std::size_t MAX_REPLY_BYTES = 256;
// A peer that has not sent (or answered) a whole line by then is dropped.
constexpr int IO_TIMEOUT_MS = 1000;

// No instance is listening.
class NotRunning : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "NotRunning"; }
};

// The folder of the socket, created when missing: "$XDG_RUNTIME_DIR/tessivo",
// or "run" in the per-user cache folder when XDG_RUNTIME_DIR is unset. Throws
// Error when XDG_RUNTIME_DIR or the folder is not owned by this user, is open
// to others, or is a symbolic link.
std::filesystem::path control_dir();
// The socket inside control_dir().
std::filesystem::path socket_path();

// Sends one command ("toggle", "start", "stop", "status", "show") to the
// running instance and returns its reply line without the newline. Throws
// NotRunning when nobody listens, Error when the folder is unsafe, the server
// belongs to another user or does not answer in time.
std::string send_command(const std::string& command);

// The listening side. Any thread may construct and destroy it; the handler
// runs on the server's own thread "remote-control", one request at a time,
// and must return at once (hand real work to the GUI thread).
class Server {
public:
    // Receives a known command, returns the reply line ("ok", "ok idle", ...).
    using Handler = std::function<std::string(const std::string& command)>;

    // Takes the single-instance lock in control_dir(). Returns nullptr when
    // another instance of this user holds it. Throws Error as control_dir().
    static std::unique_ptr<Server> claim();

    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds the socket (replacing a stale one left by an instance that ended)
    // and starts serving. Throws Error when the socket cannot be set up.
    void serve(Handler handler);

private:
    Server(std::filesystem::path dir, int lock_fd);
    void _run();
    void _answer(int client);

    std::filesystem::path _dir;
    int _lock_fd = -1;
    int _listen_fd = -1;
    int _wake[2] = {-1, -1};
    Handler _handler;
    std::thread _thread;
};

namespace detail {
// The rule for every connection, both ways: the peer process runs as the
// effective user of this process (SO_PEERCRED).
bool peer_is_same_user(int socket_fd);
} // namespace detail

} // namespace tessivo::remote_control
