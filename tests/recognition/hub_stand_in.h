#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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
    HubStandIn(std::string repo_id, const std::filesystem::path& folder);
    ~HubStandIn();

    std::string endpoint() const; // http://127.0.0.1:<port>
    const std::string& commit() const { return commit_; }
    std::string sha256_of(const std::string& file) const;

    // The next `times` downloads of model.bin stop after `bytes` bytes by
    // closing the connection.
    void cut_model_after(std::size_t bytes, int times = 1);
    // Serve model.bin with one byte changed (ETag stays that of the good file).
    void corrupt_model(bool on);

    struct Seen {
        std::string method, path, range;
    };
    std::vector<Seen> requests() const;
    std::size_t model_bytes_sent() const { return model_bytes_sent_; }

private:
    struct File {
        std::string content, sha1, sha256;
    };
    std::string repo_id_, commit_;
    std::map<std::string, File> files_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
    std::atomic<std::size_t> cut_after_{0};
    std::atomic<int> cuts_left_{0};
    std::atomic<bool> corrupt_{false};
    std::atomic<std::size_t> model_bytes_sent_{0};
};

} // namespace tessivo::test
