#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessivo::recognition {

namespace detail {
// The commit and the model files named in the hub's description of a
// revision. Throws on an answer of the wrong shape (nlohmann or tessivo
// errors naming the member, never quoting the answer).
std::pair<std::string, std::vector<std::string>> read_revision(std::string_view body);
} // namespace detail

// The largest model file fetched when the hub does not say its size.
inline constexpr std::int64_t MAX_MODEL_FILE_BYTES = std::int64_t{16} << 30;

// Hub repositories of the speech models: this prefix followed by the size.
inline constexpr const char* MODEL_REPO_PREFIX = "Systran/faster-whisper-";

// Bytes received so far and bytes expected in all (0 while unknown).
using DownloadProgress = std::function<void(std::int64_t received, std::int64_t total)>;
// Polled between chunks; true ends the download with tessivo::DownloadCancelled.
using CancelCheck = std::function<bool()>;

// The hub address models are downloaded from: $HF_ENDPOINT (a mirror) when
// set, else the address this build was made with; no trailing slash.
std::string default_hub_endpoint();

// Root of the hub's on-disk cache, as the hub's own client library finds it:
// $HF_HUB_CACHE, else $HUGGINGFACE_HUB_CACHE, else $HF_HOME/hub, else
// $XDG_CACHE_HOME/huggingface/hub, else ~/.cache/huggingface/hub.
std::filesystem::path hub_cache_dir();

// Whether the hub must not be contacted: $HF_HUB_OFFLINE (or, when that is not
// set, $TRANSFORMERS_OFFLINE) is 1, ON, YES or TRUE in any case.
bool hub_offline();

// The access token for private or gated repositories: $HF_TOKEN without
// surrounding white space; nullopt when unset or empty.
std::optional<std::string> hub_token();

// "Systran/faster-whisper-<size>".
std::string model_repo_id(const std::string& size);

// The cache folder of a repository: <cache>/models--<org>--<name>.
std::filesystem::path repo_cache_folder(const std::filesystem::path& cache, const std::string& repo_id);

// Downloads model repositories into the hub cache in its standard layout:
// blobs/<etag> (written as <etag>.incomplete and renamed when complete and
// verified), snapshots/<commit>/<file> as relative links to the blobs, and
// refs/<revision>, which is written last, so only a complete download is
// ever found by cached_snapshot. A partial blob is resumed with a range
// request next time; a failed or cancelled download that leaves nothing to
// resume removes the repository folder it created. Any thread; downloads are serialised per process and
// guarded by a lock file against other processes.
class ModelHub {
public:
    // `token` is sent as a bearer token to `endpoint` only (never to another
    // host, a redirect's included); `offline` forbids any network access.
    explicit ModelHub(std::string endpoint = default_hub_endpoint(), std::filesystem::path cache = hub_cache_dir(),
                      std::optional<std::string> token = hub_token(), bool offline = hub_offline());

    // The snapshot folder of a complete download of `repo_id`, without any
    // network access; nullopt when there is none.
    std::optional<std::filesystem::path> cached_snapshot(const std::string& repo_id,
                                                         const std::string& revision = "main") const;

    // Downloads the model files of `repo_id` that are missing (config.json,
    // preprocessor_config.json, model.bin, tokenizer.json, vocabulary.*) and
    // returns the complete snapshot folder. Throws tessivo::Error with a clear
    // message (offline mode, an endpoint that is not http(s) or plain http to
    // a host other than this machine, unreachable hub, unknown repository,
    // corrupt file, disk failure), tessivo::DownloadCancelled when `cancelled`
    // said so.
    std::filesystem::path download(const std::string& repo_id, const DownloadProgress& progress = {},
                                   const CancelCheck& cancelled = {}, const std::string& revision = "main") const;

    // cached_snapshot, else download.
    std::filesystem::path fetch(const std::string& repo_id, const DownloadProgress& progress = {},
                                const CancelCheck& cancelled = {}) const;

    const std::string& endpoint() const { return _endpoint; }
    const std::filesystem::path& cache() const { return _cache; }
    bool offline() const { return _offline; }

private:
    std::string _endpoint;
    std::filesystem::path _cache;
    std::optional<std::string> _token;
    bool _offline = false;
};

} // namespace tessivo::recognition

namespace tessivo {

// Whether the model `model_size` is on this machine: a complete snapshot in
// the hub cache (every file the runtime needs, the ref pointing at it), or,
// for a folder setting, a folder that holds a model (model_folder.h). What an
// interrupted or failed download leaves never counts.
bool model_is_cached(const std::string& model_size);

} // namespace tessivo
