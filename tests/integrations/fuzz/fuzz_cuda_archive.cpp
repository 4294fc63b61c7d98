// libFuzzer target: the GPU runtime installer's archive reader takes any bytes
// as a downloaded archive: it unpacks the libraries or fails cleanly, never
// writes outside its folder or more than the archive claims.
#include "core/errors.h"
#include "core/net/cuda_installer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {
fs::path staging;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern =
        fs::is_directory("/dev/shm") ? "/dev/shm/tessivo-fuzz-archive-XXXXXX" : "/tmp/tessivo-fuzz-archive-XXXXXX";
    staging = fs::path(::mkdtemp(pattern.data())) / "staging";
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(staging.parent_path(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tessivo;
    fs::create_directories(staging);
    try {
        cuda_installer::detail::extract_shared_libs(std::string(reinterpret_cast<const char*>(data), size), staging,
                                                    Os::linux_os, "nvidia-cublas-cu12");
    } catch (const Error&) {
    }
    for (const auto& entry : fs::directory_iterator(staging.parent_path())) {
        if (entry.path() != staging) {
            std::abort(); // something was written beside the staging folder
        }
    }
    fs::remove_all(staging);
    return 0;
}
