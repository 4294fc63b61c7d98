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

// The hub address this build downloads from.
std::string default_hub_endpoint();

// Root of the hub's on-disk cache: $HUGGINGFACE_HUB_CACHE when set, else
// ~/.cache/huggingface/hub.
std::filesystem::path hub_cache_dir();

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
    explicit ModelHub(std::string endpoint = default_hub_endpoint(), std::filesystem::path cache = hub_cache_dir());

    // The snapshot folder of a complete download of `repo_id`, without any
    // network access; nullopt when there is none.
    std::optional<std::filesystem::path> cached_snapshot(const std::string& repo_id,
                                                         const std::string& revision = "main") const;

    // Downloads the model files of `repo_id` that are missing (config.json,
    // preprocessor_config.json, model.bin, tokenizer.json, vocabulary.*) and
    // returns the complete snapshot folder. Throws tessivo::Error with a clear
    // message (unreachable hub, unknown repository, corrupt file, disk
    // failure), tessivo::DownloadCancelled when `cancelled` said so.
    std::filesystem::path download(const std::string& repo_id, const DownloadProgress& progress = {},
                                   const CancelCheck& cancelled = {}, const std::string& revision = "main") const;

    // cached_snapshot, else download.
    std::filesystem::path fetch(const std::string& repo_id, const DownloadProgress& progress = {},
                                const CancelCheck& cancelled = {}) const;

    const std::string& endpoint() const { return endpoint_; }
    const std::filesystem::path& cache() const { return cache_; }

private:
    std::string endpoint_;
    std::filesystem::path cache_;
};

} // namespace tessivo::recognition

namespace tessivo {

// Whether the model `model_size` is on this machine: a complete snapshot in
// the hub cache (every file the runtime needs, the ref pointing at it), or,
// for a folder setting, a folder that holds a model (model_folder.h). What an
// interrupted or failed download leaves never counts.
bool model_is_cached(const std::string& model_size);

} // namespace tessivo
