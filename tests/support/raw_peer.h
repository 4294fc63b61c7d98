/*
 * A small threaded TCP server for checking what a client really sends. The constructor binds and
 * starts one accepting thread, which gives each connection its own thread running serve(). That
 * reads one request, records it, then either sends the fixed answer or relays bytes through
 * tunnel(). The request and thread lists are shared under _mutex, while the stop flag and tunnel
 * port are atomics. The destructor stops accepting first and then joins the connections.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessivo::test {

// A TCP server on 127.0.0.1 that keeps every request's bytes exactly as they
// arrived and answers each with fixed bytes. With a tunnel port set it acts
// as an HTTP proxy: a CONNECT request is answered "200" and its connection
// joined to that port on 127.0.0.1, whatever host it names; any other
// request gets the fixed answer. One request per connection.
class RawPeer {
public:
    explicit RawPeer(std::string answer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        : _answer(std::move(answer)) {
        // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
        // reads it back. Servers in parallel tests therefore don't compete for a fixed port.
        _listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(_listener, 16) != 0 ||
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("could not listen on 127.0.0.1");
        _port = ntohs(address.sin_port);
        // Started last, when the listener is ready and all members are constructed, since the
        // thread uses them at once.
        _accepting = std::thread([this] { accept_loop(); });
    }
    ~RawPeer() {
        // The flag is set before shutdown wakes the blocked accept. Once the accepting thread is
        // joined, no further connection can be added to the list.
        _stopping = true;
        ::shutdown(_listener, SHUT_RDWR);
        ::close(_listener);
        _accepting.join();
        std::vector<std::thread> connections;
        {
            // Only the swap happens under the lock. serve() needs _mutex to record its request, so
            // joining while holding it would deadlock.
            std::lock_guard lock(_mutex);
            connections.swap(_connections);
        }
        for (auto& t : connections)
            t.join();
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    int port() const { return _port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    // Takes effect for requests whose reading finishes afterwards; 0 turns tunnelling off.
    void tunnel_to(int port) { _tunnel_port = port; }

    // Every request received so far, head and body, byte for byte.
    std::vector<std::string> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }

private:
    void accept_loop() {
        while (!_stopping) {
            const int fd = ::accept(_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            std::lock_guard lock(_mutex);
            _connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    // False on a time-out as well as on a poll error. A hang-up counts as readable, and the recv
    // that follows then reports the end.
    static bool wait_readable(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    void serve(int fd) {
        std::string data;
        char buffer[4096];
        size_t head_end = std::string::npos;
        size_t wanted = 0;
        // The five seconds apply to each wait, not to the whole request. When the peer falls
        // silent or closes early, whatever has arrived is still recorded and answered.
        while (wait_readable(fd, 5000)) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            data.append(buffer, static_cast<size_t>(n));
            // The search covers all data so far, so a blank line split across two reads is found.
            // A 60-byte head with "Content-Length: 5" gives wanted = 65.
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                head_end += 4;
                wanted = head_end + content_length(data.substr(0, head_end));
            }
            if (head_end != std::string::npos && data.size() >= wanted)
                break;
        }
        {
            // Recorded before anything is sent back, so a client that has its answer will find its
            // request in requests().
            std::lock_guard lock(_mutex);
            _requests.push_back(data);
        }
        if (data.rfind("CONNECT ", 0) == 0 && _tunnel_port != 0) {
            tunnel(fd);
        } else {
            send_all(fd, _answer);
        }
        ::close(fd);
    }

    static size_t content_length(const std::string& head) {
        std::string lower;
        for (char c : head)
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading line break keeps a header such as "X-Content-Length" from matching, and the
        // lower-casing accepts any spelling of the name. The pattern is 17 characters long, so
        // stoul starts right after the colon, skips the space and stops at the line end. Without
        // the header the body counts as empty.
        const auto at = lower.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(lower.substr(at + 17));
    }

    static void send_all(int fd, const std::string& bytes) {
        size_t sent = 0;
        while (sent < bytes.size()) {
            // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
            // peer into an error return instead of a SIGPIPE that would end the test process.
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            sent += static_cast<size_t>(n);
        }
    }

    void tunnel(int client) {
        const int target = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(_tunnel_port.load()));
        if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            if (target >= 0)
                ::close(target);
            return;
        }
        send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        char buffer[16384];
        // Ends after ten seconds without traffic in either direction. _stopping is looked at only
        // between polls, so destroying the server can wait that long for an idle tunnel.
        while (!_stopping && ::poll(fds, 2, 10000) > 0) {
            bool done = false;
            for (int i = 0; i < 2; ++i) {
                // Hang-ups and errors go through recv too: remaining bytes are still relayed, and
                // the final 0 or -1 ends the tunnel.
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        done = true;
                        break;
                    }
                    // 1 - i is the other end: bytes from the client (0) go to the target (1), and
                    // the reverse.
                    send_all(fds[1 - i].fd, std::string(buffer, static_cast<size_t>(n)));
                }
            }
            if (done)
                break;
        }
        ::close(target);
    }

    std::string _answer;
    int _listener = -1;
    int _port = 0;
    std::atomic<int> _tunnel_port{0};
    std::atomic<bool> _stopping{false};
    std::thread _accepting;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex _mutex;
    std::vector<std::thread> _connections;
    // In the order in which requests finished arriving, which can differ from the order of
    // connecting.
    std::vector<std::string> _requests;
};

} // namespace tessivo::test
