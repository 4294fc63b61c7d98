/*
 * Lets one process per user own a control socket and lets other processes send it one-word
 * commands. Server::claim takes a file lock that decides who is the running instance, serve then
 * binds the socket and starts a thread, and that thread answers one connection after another
 * through the handler. send_command is the client side: connect, check the peer, write a line,
 * read a line. Both sides share the folder checks, the peer check and the bounded line reader, so
 * a change to the line format or the limits affects both.
 */
#include "core/remote_control.h"

#include "core/errno_text.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/user_paths.h"

#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>

namespace tessivo::remote_control {

namespace {

auto log() {
    return logging::get("tessivo.remote");
}

// A folder this user alone can reach: a real directory (not a link), owned by
// the effective user, with no permission bits for group or others.
void require_private_dir(const std::filesystem::path& dir, const std::string& what) {
    struct stat st {};
    // lstat does not follow a link, so a link to a folder fails the S_ISDIR test below.
    if (::lstat(dir.c_str(), &st) != 0) {
        throw Error(what + " " + dir.string() + " cannot be read: " + errno_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        throw Error(what + " " + dir.string() + " is not a folder");
    }
    if (st.st_uid != ::geteuid()) {
        throw Error(what + " " + dir.string() + " is not owned by this user");
    }
    // Mode 0700 passes; 0750 leaves 050 after the mask and is refused.
    if ((st.st_mode & 077) != 0) {
        throw Error(what + " " + dir.string() + " is open to other users");
    }
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string s = path.string();
    // Equal size is refused as well, because the terminating zero copied below needs a byte of its
    // own.
    if (s.size() >= sizeof(addr.sun_path)) {
        throw Error("the control socket path is too long: " + s);
    }
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return addr;
}

// Closes a descriptor at the end of a scope.
class Fd {
public:
    // Takes ownership of `fd`. A negative value is allowed, so the result of a failed call can be
    // wrapped first and tested afterwards.
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

using Clock = std::chrono::steady_clock;

// Reads up to the first newline, at most `max_bytes`, until `deadline`.
// Returns false on time-out, end of stream before a newline, or overflow;
// `line` then holds what came.
bool read_line(int fd, std::size_t max_bytes, Clock::time_point deadline, std::string& line, bool& overflow) {
    overflow = false;
    line.clear();
    char buf[64];
    while (true) {
        // Worked out anew in each round, so a peer that sends single bytes cannot stretch the
        // deadline. Less than a whole millisecond left rounds down to 0 and counts as a time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            // Bytes received after the newline are dropped with the buffer, which fits a protocol
            // of one line per direction and connection.
            if (buf[i] == '\n') {
                return true;
            }
            // The limit includes the newline: with `max_bytes` 64, a line of 63 characters passes
            // and a 64th character sets `overflow`.
            if (line.size() + 1 >= max_bytes) {
                overflow = true;
                return false;
            }
            line.push_back(buf[i]);
        }
    }
}

void send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // One call may take only part of the text, hence the loop. MSG_NOSIGNAL makes a closed
        // peer an error return; without it SIGPIPE could end the process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            throw Error("cannot write to the control socket: " + errno_text(errno));
        }
        sent += static_cast<std::size_t>(n);
    }
}

const std::set<std::string>& known_commands() {
    static const std::set<std::string> commands{"toggle", "start", "stop", "status", "show"};
    return commands;
}

} // namespace

namespace detail {

bool peer_is_same_user(int socket_fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies these credentials, not the peer's own messages. A failed query counts as
    // a different user.
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return false;
    }
    return cred.uid == ::geteuid();
}

} // namespace detail

std::filesystem::path control_dir() {
    std::filesystem::path dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // An empty variable is treated like an unset one.
    if (runtime && *runtime) {
        const std::filesystem::path base(runtime);
        if (!base.is_absolute()) {
            throw Error("XDG_RUNTIME_DIR " + base.string() + " is not an absolute path");
        }
        // The parent is checked too: if others could write to it, they could replace the folder
        // inside it after its own check.
        require_private_dir(base, "XDG_RUNTIME_DIR");
        dir = base / "tessivo";
    } else {
        // No runtime folder from the session: a private one in the cache.
        dir = ensure_dir(user_cache_dir()) / "run";
    }
    // An existing entry is accepted here whatever it is, and the 0700 applies only to a new
    // folder. The check that follows therefore has to run in both cases.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error("cannot create " + dir.string() + ": " + errno_text(errno));
    }
    require_private_dir(dir, "the control folder");
    return dir;
}

std::filesystem::path socket_path() {
    return control_dir() / "control.sock";
}

std::string send_command(const std::string& command) {
    const auto path = socket_path();
    const sockaddr_un addr = socket_address(path);
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        throw Error("cannot create a socket: " + errno_text(errno));
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        // Either no socket file exists, or one was left behind with nobody listening. Other errors
        // are not taken as proof that no instance runs.
        if (err == ENOENT || err == ECONNREFUSED) {
            throw NotRunning("Tessivo is not running");
        }
        throw Error("cannot reach the running Tessivo at " + path.string() + ": " + errno_text(err));
    }
    // Comes before the write, so another user's server does not receive the command.
    if (!detail::peer_is_same_user(fd.get())) {
        throw Error("the control socket " + path.string() + " is served by another user; not trusted");
    }
    send_all(fd.get(), command + "\n");
    std::string reply;
    bool overflow = false;
    // The server handles one connection at a time and may spend IO_TIMEOUT_MS on another client
    // first. Twice that, 2000 ms, leaves time for such a wait.
    if (!read_line(fd.get(), MAX_REPLY_BYTES, Clock::now() + std::chrono::milliseconds(2 * IO_TIMEOUT_MS), reply,
                   overflow)) {
        throw Error(overflow ? "the running Tessivo sent an overlong reply" : "the running Tessivo did not answer");
    }
    return reply;
}

std::unique_ptr<Server> Server::claim() {
    auto dir = control_dir();
    const auto lock_path = dir / "instance.lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw Error("cannot open " + lock_path.string() + ": " + errno_text(errno));
    }
    // The lock belongs to the open descriptor, and the kernel releases it when the process ends,
    // even after a crash. A leftover lock file therefore does not block the next start; only a
    // held lock does.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            return nullptr;
        }
        throw Error("cannot lock " + lock_path.string() + ": " + errno_text(err));
    }
    return std::unique_ptr<Server>(new Server(std::move(dir), fd));
}

// Takes over `lock_fd`, which stays open, and so keeps the lock, until the destructor.
Server::Server(std::filesystem::path dir, int lock_fd) : _dir(std::move(dir)), _lock_fd(lock_fd) {}

Server::~Server() {
    if (_thread.joinable()) {
        // The thread polls without a time limit, so this byte is what wakes it. It must be joined
        // before the descriptors it uses are closed.
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(_wake[1], &byte, 1);
        _thread.join();
    }
    for (int fd : {_listen_fd, _wake[0], _wake[1]}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // Removes the socket while the lock is still held. After the lock is released, a new instance
    // could already have bound its own socket under this name.
    if (_listen_fd >= 0) {
        ::unlink((_dir / "control.sock").c_str());
    }
    ::close(_lock_fd);
}

// Call it at most once per Server: it overwrites the descriptors, and assigning over a running
// std::thread terminates the program.
void Server::serve(Handler handler) {
    const auto path = _dir / "control.sock";
    const sockaddr_un addr = socket_address(path);
    // The lock is ours: a socket left here belongs to an instance that ended.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw Error("cannot remove the stale socket " + path.string() + ": " + errno_text(errno));
    }
    _listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_listen_fd < 0) {
        throw Error("cannot create a socket: " + errno_text(errno));
    }
    // Order matters: bind creates the file, chmod narrows its mode, and only listen lets clients
    // connect.
    if (::bind(_listen_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(_listen_fd, 8) != 0) {
        throw Error("cannot listen on " + path.string() + ": " + errno_text(errno));
    }
    if (::pipe2(_wake, O_CLOEXEC) != 0) {
        throw Error("cannot create a pipe: " + errno_text(errno));
    }
    // Set before the thread starts, so the thread can read it without a lock.
    _handler = std::move(handler);
    _thread = named_thread("remote-control", [this] { _run(); });
    log()->debug("Listening for commands on {}", path.string());
}

void Server::_run() {
    while (true) {
        pollfd fds[2] = {{_listen_fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            log()->error("Remote control stopped: {}", errno_text(errno));
            return;
        }
        // Tested before the listening socket, so shutdown goes ahead of clients still waiting to
        // be accepted.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        Fd client(::accept4(_listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (client.get() < 0) {
            continue;
        }
        // An exception leaving the thread function would terminate the program; here it costs only
        // the one connection, which `client` closes.
        try {
            _answer(client.get());
        } catch (const std::exception& e) {
            log()->warn("Remote command failed: {}", e.what());
        }
    }
}

void Server::_answer(int client) {
    if (!detail::peer_is_same_user(client)) {
        log()->warn("Refused a remote command from another user");
        send_all(client, "error refused: another user\n");
        return;
    }
    std::string line;
    bool overflow = false;
    if (!read_line(client, MAX_REQUEST_BYTES, Clock::now() + std::chrono::milliseconds(IO_TIMEOUT_MS), line,
                   overflow)) {
        // Only an overlong request gets an error line. After a time-out or an early end of stream
        // the connection is closed without a reply.
        if (overflow) {
            send_all(client, "error request too long\n");
        }
        return;
    }
    // The match is exact: "toggle" passes, while "Toggle" or "toggle " is unknown.
    if (!known_commands().count(line)) {
        send_all(client, "error unknown command\n");
        return;
    }
    log()->debug("Remote command: {}", line);
    std::string reply = _handler(line);
    // Cuts the reply to 255 bytes, which with the newline makes the 256 that send_command accepts.
    // A newline inside the reply would end it early for the client.
    if (reply.size() >= MAX_REPLY_BYTES) {
        reply.resize(MAX_REPLY_BYTES - 1);
    }
    send_all(client, reply + "\n");
}

} // namespace tessivo::remote_control
