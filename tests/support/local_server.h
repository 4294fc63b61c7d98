#pragma once

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessivo::test {

// One request as a stand-in server received it.
struct ReceivedRequest {
    std::string method;
    std::string path;   // without the query
    std::string target; // path and query as sent
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// An HTTP server on 127.0.0.1 and a free port, standing in for a network peer.
// Register handlers on `server` before calling start(); stops in the destructor.
class LocalServer {
public:
    httplib::Server server;

    LocalServer() {
        server.set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
            std::lock_guard lock(_mutex);
            ReceivedRequest copy{request.method, request.path, request.target, request.headers, request.body};
            _received.push_back(std::move(copy));
        });
    }

    ~LocalServer() { stop(); }

    void start() {
        _port = server.bind_to_any_port("127.0.0.1");
        if (_port <= 0)
            throw std::runtime_error("could not bind a port on 127.0.0.1");
        _thread = std::thread([this] { server.listen_after_bind(); });
        // A stop() before the accept loop runs would be lost and leave the join waiting.
        while (!server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    void stop() {
        release();
        server.stop();
        if (_thread.joinable())
            _thread.join();
    }

    int port() const { return _port; }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(_port) + path; }

    // Requests seen so far (each recorded before its response is sent).
    std::vector<ReceivedRequest> received() const {
        std::lock_guard lock(_mutex);
        return _received;
    }

    // For slow handlers: waits up to `limit`, returning early once the test ends.
    void hold(std::chrono::milliseconds limit) {
        std::unique_lock lock(_mutex);
        _released_cv.wait_for(lock, limit, [this] { return _released; });
    }
    void release() {
        {
            std::lock_guard lock(_mutex);
            _released = true;
        }
        _released_cv.notify_all();
    }

private:
    int _port = 0;
    std::thread _thread;
    mutable std::mutex _mutex;
    std::condition_variable _released_cv;
    bool _released = false;
    std::vector<ReceivedRequest> _received;
};

// A port on 127.0.0.1 with nothing listening (bound, then closed).
inline int unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("could not find a free port");
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace tessivo::test
