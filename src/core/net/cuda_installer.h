#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.h"
#include "core/os.h"

// Downloads NVIDIA's CUDA 12 cuBLAS and cuDNN runtime libraries from the
// package index into one flat per-user cache folder, checks, detects and
// removes that installation, and names the graphics card. `download` blocks
// (run it on a worker thread); the rest may be called from any thread.
namespace tessivo::cuda_installer {

using tessivo::DownloadCancelled;
using tessivo::UnsupportedPlatform;

inline constexpr const char* CACHE_SUBDIR = "cuda";
inline constexpr const char* MARKER_FILENAME = ".install_complete";
inline constexpr const char* PYPI_JSON_PATH = "/pypi/{package}/json";
inline constexpr std::array<const char*, 2> REQUIRED_PACKAGES = {"nvidia-cublas-cu12", "nvidia-cudnn-cu12"};

// The running system's processor architecture ("x86_64", "aarch64", ...).
std::string current_machine();

// Where and for which system to install; the defaults describe this machine.
struct InstallerOptions {
    Os platform = CURRENT_OS;
    std::string machine = current_machine();
    std::string index_url;                          // empty: the built-in package index
    std::optional<std::filesystem::path> cache_dir; // empty: cache_dir()
    std::chrono::milliseconds metadata_timeout{10000};
    std::chrono::milliseconds archive_timeout{60000}; // bounds each wait, not the whole archive
};

// (bytes received so far, bytes expected so far)
using ProgressCallback = std::function<void(std::int64_t received, std::int64_t expected)>;

std::filesystem::path cache_dir();
bool is_installed(const InstallerOptions& options = {});
void uninstall(const InstallerOptions& options = {});
// Installs or replaces the runtime. Throws DownloadCancelled, UnsupportedPlatform
// or tessivo::Error; a failure leaves any previous installation as it was.
void download(const ProgressCallback& on_progress, const std::atomic<bool>& cancel,
              const InstallerOptions& options = {});
// The graphics card name(s) nvidia-smi reports, one per line; nothing when it cannot tell.
std::optional<std::string> probe_gpu_name(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// Limits on what the package index may send and an archive may unpack to.
inline constexpr std::int64_t MAX_METADATA_BYTES = std::int64_t{16} << 20;
inline constexpr std::int64_t MAX_ARCHIVE_BYTES = std::int64_t{4} << 30;
inline constexpr std::int64_t MAX_EXTRACTED_BYTES = std::int64_t{8} << 30;

namespace detail {
// Writes the archive's shared libraries for `platform` into `staging`.
// Throws tessivo::Error for an archive that is not a zip, members that
// unpack to more than they claim or than MAX_EXTRACTED_BYTES, or too little
// free space.
void extract_shared_libs(const std::string& archive, const std::filesystem::path& staging, Os platform,
                         const std::string& package);
} // namespace detail

// The per-system rules.
bool wheel_matches_platform(const std::string& filename, Os platform, const std::string& machine);
std::string lib_dirname(Os platform);
bool is_shared_lib_name(const std::string& name, Os platform);
std::vector<std::string> critical_libs(Os platform);
std::string metadata_url(const std::string& index_url, const std::string& package);

} // namespace tessivo::cuda_installer
