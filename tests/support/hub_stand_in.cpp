/*
 * Serves a folder over HTTP or HTTPS as a model repository, with faults that a test can switch on.
 * A download goes from the description, which gives the commit, to a resolve address holding that
 * commit, and for model.bin on to an address named by its SHA-256. The file table and the commit
 * are fixed before the server thread starts and need no lock; the redirect addresses and the
 * request record share one mutex, and the other faults are atomics.
 */
#include "support/hub_stand_in.h"

#include "core/file_io.h"

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <stdexcept>

namespace tessivo::test {

namespace {

// Two lowercase hex digits per byte, so a byte of 10 becomes 0a; SHA-1 gives 40 characters and
// SHA-256 gives 64.
std::string digest_hex(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    std::string hex;
    for (unsigned int i = 0; i < n; ++i) {
        hex += fmt::format("{:02x}", out[i]);
    }
    return hex;
}

} // namespace

HubStandIn::HubStandIn(std::string repo_id, const std::filesystem::path& folder,
                       std::optional<std::pair<std::string, std::string>> tls)
    : _repo_id(std::move(repo_id)),
      _server(tls ? std::make_unique<httplib::SSLServer>(tls->first.c_str(), tls->second.c_str())
                  : std::make_unique<httplib::Server>()),
      _tls(tls.has_value()) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            File f;
            f.content = read_file(entry.path());
            f.sha1 = digest_hex(EVP_sha1(), f.content);
            f.sha256 = digest_hex(EVP_sha256(), f.content);
            _files[entry.path().filename().string()] = std::move(f);
        }
    }
    // Takes the place of a README.md from the folder. Its ETag is 40 letters, as long as a SHA-1
    // but not computed from the content.
    _files["README.md"] = File{"# a model\n", std::string(40, 'a'), ""};
    // Depends on the repository name and the number of files, not on their contents.
    _commit = digest_hex(EVP_sha1(), _repo_id + std::to_string(_files.size()));

    auto& s = *_server;
    // Recorded before the answer is sent, so a client that got its answer
    // always finds its request in the record.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        std::lock_guard lock(_mutex);
        _seen.push_back({req.method, req.path, req.get_header_value("Range"), req.get_header_value("Authorization")});
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // The revision asked for is not checked: each one is described with the same commit.
    s.Get("/api/models/(.*)/revision/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        if (req.matches[1] != _repo_id) {
            res.status = 404;
            res.set_content(R"({"error":"Repository not found"})", "application/json");
            return;
        }
        if (_endless_description) {
            res.set_chunked_content_provider("application/json", [](std::size_t, httplib::DataSink& sink) {
                static const std::string block = "{\"siblings\": [" + std::string(64 << 10, ' ');
                return sink.write(block.data(), block.size());
            });
            return;
        }
        nlohmann::json doc{{"id", _repo_id}, {"sha", _commit}, {"siblings", nlohmann::json::array()}};
        // Listed even if the folder has none, and then answered with 404 by the resolve handler.
        doc["siblings"].push_back({{"rfilename", ".gitattributes"}});
        for (const auto& [name, f] : _files) {
            doc["siblings"].push_back({{"rfilename", name}});
        }
        res.set_content(doc.dump(), "application/json");
    });
    // HEAD is answered by the GET handlers.
    s.Get("/(.*)/resolve/([0-9a-f]+)/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
        const auto it = _files.find(req.matches[3]);
        // Only the exact commit is accepted, so a client has to learn it from the description
        // first.
        if (req.matches[1] != _repo_id || req.matches[2] != _commit || it == _files.end()) {
            res.status = 404;
            return;
        }
        res.set_header("X-Repo-Commit", _commit);
        if (it->first == "model.bin") {
            res.status = 302;
            std::lock_guard lock(_mutex);
            res.set_header("Location", _model_location.empty() ? "/cdn/" + it->second.sha256 : _model_location);
            res.set_header("X-Linked-Etag", "\"" + it->second.sha256 + "\"");
            // Read once, so the test and the value sent agree. A negative value means the true
            // size; 0 is announced as 0.
            const std::int64_t size = _announced_size;
            res.set_header("X-Linked-Size", std::to_string(size >= 0 ? size : std::int64_t(it->second.content.size())));
            return;
        }
        res.set_header("ETag", "\"" + it->second.sha1 + "\"");
        res.set_content(it->second.content, "application/octet-stream");
    });
    s.Get("/cdn/([0-9a-f]+)", [this](const httplib::Request& req, httplib::Response& res) {
        const auto& model = _files.at("model.bin");
        if (req.matches[1] != model.sha256) {
            res.status = 404;
            return;
        }
        {
            std::lock_guard lock(_mutex);
            // Checked before the cuts are counted, so a redirected request uses up none.
            if (!_stored_model_location.empty()) {
                res.status = 302;
                res.set_header("Location", _stored_model_location);
                return;
            }
        }
        const bool cut = _cuts_left > 0;
        if (cut) {
            --_cuts_left;
        }
        // Without a cut the limit is the largest offset, which no body reaches. Both faults are
        // fixed here for the whole response.
        const std::size_t cut_at = cut ? _cut_after.load() : std::string::npos;
        const bool corrupt = _corrupt;
        if (_endless_model) {
            res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
                static const std::string block(64 << 10, '\x5a');
                _model_bytes_sent += block.size();
                return sink.write(block.data(), block.size());
            });
            return;
        }
        // The reference to the model outlives this handler because the file table is not changed
        // after construction.
        res.set_content_provider(
            model.content.size(), "application/octet-stream",
            [this, &model, cut_at, corrupt](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (offset >= cut_at) {
                    return false; // drop the connection mid-body
                }
                // Offsets count from the start of the file, also for a range request. With a cut
                // at 100000 in a model of 200000 bytes the pieces are 65536 and 34464 bytes, then
                // the call at 100000 drops the connection.
                std::size_t n = std::min<std::size_t>({length, 64 * 1024, cut_at - offset});
                std::string piece = model.content.substr(offset, n);
                // Changes the middle byte of the first piece only: a body of 10 bytes differs at
                // index 5. The length stays right, and a range starting after 0 is sent unchanged.
                if (corrupt && offset == 0 && !piece.empty()) {
                    piece[piece.size() / 2] ^= 0x5a;
                }
                _model_bytes_sent += piece.size();
                sink.write(piece.data(), piece.size());
                return true;
            });
    });
    _port = s.bind_to_any_port("127.0.0.1");
    if (_port <= 0) {
        throw std::runtime_error("hub stand-in cannot bind");
    }
    _thread = std::thread([this] { _server->listen_after_bind(); });
    // A stop() before the server runs would have no effect, and the destructor would wait for ever
    // in the join.
    while (!_server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

HubStandIn::~HubStandIn() {
    _server->stop();
    _thread.join();
}

std::string HubStandIn::endpoint() const {
    return fmt::format("{}://127.0.0.1:{}", _tls ? "https" : "http", _port);
}

std::string HubStandIn::sha256_of(const std::string& file) const {
    return _files.at(file).sha256;
}

void HubStandIn::cut_model_after(std::size_t bytes, int times) {
    // Set before the count, so a handler that sees a cut pending also sees its length.
    _cut_after = bytes;
    _cuts_left = times;
}

void HubStandIn::corrupt_model(bool on) {
    _corrupt = on;
}

void HubStandIn::announce_model_size(std::int64_t bytes) {
    _announced_size = bytes;
}

void HubStandIn::send_model_without_end(bool on) {
    _endless_model = on;
}

void HubStandIn::redirect_model_to(const std::string& url) {
    std::lock_guard lock(_mutex);
    _model_location = url;
}

void HubStandIn::redirect_stored_model_to(const std::string& url) {
    std::lock_guard lock(_mutex);
    _stored_model_location = url;
}

void HubStandIn::describe_without_end(bool on) {
    _endless_description = on;
}

std::vector<HubStandIn::Seen> HubStandIn::requests() const {
    std::lock_guard lock(_mutex);
    return _seen;
}

} // namespace tessivo::test
