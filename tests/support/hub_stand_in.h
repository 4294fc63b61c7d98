#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tessivo::test {

// A model hub on 127.0.0.1 serving one folder as the repository `repo_id`,
// the way the public hub does: a revision description, HEAD/GET on resolve
// addresses (model.bin redirected to a content-addressed location with its
// SHA-256 as linked ETag), range requests. Faults can be switched on.
class HubStandIn {
public:
    // With `tls` (a certificate and key file) the hub answers https.
    HubStandIn(std::string repo_id, const std::filesystem::path& folder,
               std::optional<std::pair<std::string, std::string>> tls = std::nullopt);
    ~HubStandIn();

    std::string endpoint() const; // http(s)://127.0.0.1:<port>
    const std::string& commit() const { return _commit; }
    std::string sha256_of(const std::string& file) const;

    // The next `times` downloads of model.bin stop after `bytes` bytes by
    // closing the connection.
    void cut_model_after(std::size_t bytes, int times = 1);
    // Serve model.bin with one byte changed (ETag stays that of the good file).
    void corrupt_model(bool on);
    // Faults of a hostile hub: model.bin described with another size; sent
    // without end (no length announced); redirected to `url`; a revision
    // description that never ends.
    void announce_model_size(std::int64_t bytes);
    void send_model_without_end(bool on);
    void redirect_model_to(const std::string& url);
    // The content-addressed location of model.bin redirects on to `url`.
    void redirect_stored_model_to(const std::string& url);
    void describe_without_end(bool on);

    struct Seen {
        std::string method, path, range, authorization;
    };
    std::vector<Seen> requests() const;
    std::size_t model_bytes_sent() const { return _model_bytes_sent; }

private:
    struct File {
        std::string content, sha1, sha256;
    };
    std::string _repo_id, _commit;
    std::map<std::string, File> _files;
    std::unique_ptr<httplib::Server> _server;
    std::thread _thread;
    int _port = 0;
    mutable std::mutex _mutex;
    std::vector<Seen> _seen;
    std::atomic<std::size_t> _cut_after{0};
    std::atomic<int> _cuts_left{0};
    std::atomic<bool> _corrupt{false};
    std::atomic<std::size_t> _model_bytes_sent{0};
    std::atomic<std::int64_t> _announced_size{-1};
    std::atomic<bool> _endless_model{false};
    std::atomic<bool> _endless_description{false};
    std::string _model_location;
    std::string _stored_model_location;
    bool _tls = false;
};

} // namespace tessivo::test
