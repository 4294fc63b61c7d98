// The control socket: the folder rules, one instance per user, the line
// protocol with its limits, and the same-user rule on both ends of a
// connection (checked with a process that really runs as another user).
#include "core/remote_control.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tessivo;
using namespace tessivo::test;
namespace rc = tessivo::remote_control;

namespace {

constexpr uid_t OTHER_UID = 65534; // nobody

// A private runtime folder for one test, as a session would provide.
class Runtime {
public:
    Runtime() : _path(_dir.path() / "run"), _env("XDG_RUNTIME_DIR", (_dir.path() / "run").string()) {
        fs::create_directory(_path);
        fs::permissions(_path, fs::perms::owner_all, fs::perm_options::replace);
    }
    const fs::path& path() const { return _path; }

private:
    TempHome _home;
    TempDir _dir;
    fs::path _path;
    ScopedEnv _env;
};

int connect_to(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string read_all(int fd) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

} // namespace

TEST(RemoteControl, CommandsReachTheHandlerAndItsReplyComesBack) {
    Runtime runtime;
    EXPECT_THROW(rc::send_command("status"), rc::NotRunning);

    auto server = rc::Server::claim();
    ASSERT_NE(server, nullptr);
    std::mutex m;
    std::vector<std::string> seen;
    server->serve([&](const std::string& command) {
        std::lock_guard lock(m);
        seen.push_back(command);
        return command == "status" ? std::string("ok recording") : std::string("ok");
    });
    const fs::path sock = runtime.path() / "tessivo" / "control.sock";
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(fs::status(runtime.path() / "tessivo").permissions() & fs::perms::all, fs::perms::owner_all);

    EXPECT_EQ(rc::send_command("toggle"), "ok");
    EXPECT_EQ(rc::send_command("status"), "ok recording");
    EXPECT_EQ(rc::send_command("toggle-all"), "error unknown command");
    {
        std::lock_guard lock(m);
        EXPECT_EQ(seen, (std::vector<std::string>{"toggle", "status"}));
    }

    // A second instance of the same user does not get the lock.
    EXPECT_EQ(rc::Server::claim(), nullptr);
    server.reset();
    EXPECT_THROW(rc::send_command("status"), rc::NotRunning);
    // The next instance replaces what the last one left.
    auto next = rc::Server::claim();
    ASSERT_NE(next, nullptr);
    next->serve([](const std::string&) { return std::string("ok"); });
    EXPECT_EQ(rc::send_command("show"), "ok");
}

TEST(RemoteControl, OverlongSilentAndHalfLinePeersAreDroppedAndServingGoesOn) {
    Runtime runtime;
    auto server = rc::Server::claim();
    ASSERT_NE(server, nullptr);
    server->serve([](const std::string&) { return std::string("ok"); });
    const fs::path sock = runtime.path() / "tessivo" / "control.sock";

    // A request longer than the limit, never ending in a newline.
    int fd = connect_to(sock);
    ASSERT_GE(fd, 0);
    const std::string flood(10 * rc::MAX_REQUEST_BYTES, 'x');
    ::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL);
    EXPECT_EQ(read_all(fd), "error request too long\n");
    ::close(fd);

    // A peer that says nothing (or half a line) is dropped after the time-out.
    for (const std::string half : {"", "tog"}) {
        fd = connect_to(sock);
        ASSERT_GE(fd, 0);
        ::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(read_all(fd), "");
        const auto waited = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(waited, 900ms);
        EXPECT_LT(waited, 5s);
        ::close(fd);
    }
    EXPECT_EQ(rc::send_command("toggle"), "ok");
}

TEST(RemoteControl, UnsafeRuntimeFoldersAreRefused) {
    TempHome home;
    TempDir dir;
    struct Case {
        const char* name;
        std::function<fs::path()> make; // returns the XDG_RUNTIME_DIR value
    };
    const bool root = ::geteuid() == 0;
    const std::vector<Case> cases = {
        {"open to others",
         [&] {
             fs::path p = dir.path() / "open";
             fs::create_directory(p);
             fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                             fs::perm_options::replace);
             return p;
         }},
        {"a symbolic link",
         [&] {
             const fs::path target = dir.path() / "target";
             fs::create_directory(target);
             fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
             fs::create_directory_symlink(target, dir.path() / "link");
             return dir.path() / "link";
         }},
        {"missing", [&] { return dir.path() / "missing"; }},
        {"relative", [&] { return fs::path("run"); }},
        {"our folder inside is open to others",
         [&] {
             fs::path p = dir.path() / "inner";
             fs::create_directories(p / "tessivo");
             fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
             fs::permissions(p / "tessivo", fs::perms::all, fs::perm_options::replace);
             return p;
         }},
    };
    for (const auto& c : cases) {
        ScopedEnv env("XDG_RUNTIME_DIR", c.make().string());
        EXPECT_THROW(rc::control_dir(), Error) << c.name;
        EXPECT_THROW(rc::send_command("status"), Error) << c.name;
        EXPECT_THROW(rc::Server::claim(), Error) << c.name;
    }
    if (root) {
        const fs::path p = dir.path() / "foreign";
        fs::create_directory(p);
        fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
        ASSERT_EQ(::chown(p.c_str(), OTHER_UID, OTHER_UID), 0);
        ScopedEnv env("XDG_RUNTIME_DIR", p.string());
        EXPECT_THROW(rc::Server::claim(), Error) << "owned by another user";
    }

    // Without XDG_RUNTIME_DIR: a private folder in the per-user cache.
    ScopedEnv unset("XDG_RUNTIME_DIR", std::nullopt);
    const fs::path fallback = rc::control_dir();
    EXPECT_EQ(fallback.parent_path().parent_path(), home.path() / ".cache");
    EXPECT_EQ(fs::status(fallback).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Both ends apply the same rule to the process on the other side: a server
// refuses a client of another user, a client does not trust a server of
// another user. The socket lives in an open folder here so the other user can
// reach it at all (the real folder already keeps other users out).
TEST(RemoteControl, PeersOfAnotherUserAreRefusedBothWays) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a process as another user";
    }
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
    const fs::path sock = dir.path() / "s";

    auto listen_on = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        ::unlink(sock.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(sock.c_str(), 0777) != 0 ||
            ::listen(fd, 1) != 0) {
            return -1;
        }
        return fd;
    };

    // We serve; a client of another user connects.
    int server = listen_on();
    ASSERT_GE(server, 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(OTHER_UID) != 0 || ::setuid(OTHER_UID) != 0) {
            ::_exit(100);
        }
        const int fd = connect_to(sock);
        char byte;
        (void)::read(fd, &byte, 1);
        ::_exit(0);
    }
    const int accepted = ::accept(server, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    EXPECT_FALSE(rc::detail::peer_is_same_user(accepted));
    ::close(accepted);
    ::waitpid(pid, nullptr, 0);

    // And a client of our own user passes.
    const int own = connect_to(sock);
    const int own_accepted = ::accept(server, nullptr, nullptr);
    EXPECT_TRUE(rc::detail::peer_is_same_user(own_accepted));
    EXPECT_TRUE(rc::detail::peer_is_same_user(own));
    ::close(own);
    ::close(own_accepted);
    ::close(server);

    // Another user serves; we connect and do not trust it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t foreign = ::fork();
    if (foreign == 0) {
        if (::setgid(OTHER_UID) != 0 || ::setuid(OTHER_UID) != 0) {
            ::_exit(100);
        }
        const int fd = listen_on();
        (void)::write(ready[1], "r", 1);
        const int c = ::accept(fd, nullptr, nullptr);
        char byte;
        (void)::read(c, &byte, 1);
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const int client = connect_to(sock);
    ASSERT_GE(client, 0);
    EXPECT_FALSE(rc::detail::peer_is_same_user(client));
    ::close(client);
    ::waitpid(foreign, nullptr, 0);
}
