#include "core/recognition/cuda_probe.h"

#include "core/errors.h"
#include "core/recognition/library_paths.h"

#include <fmt/format.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace tessivo::recognition {

namespace {

// CUresult values of the driver API that mean "no usable device here".
constexpr int CUDA_SUCCESS = 0;
constexpr int CUDA_ERROR_NO_DEVICE = 100;
constexpr int CUDA_ERROR_INSUFFICIENT_DRIVER = 35;

using CuInit = int (*)(unsigned int);
using CuDeviceGetCount = int (*)(int*);

#if defined(_WIN32)
constexpr const char* DRIVER_LIBRARY = "nvcuda.dll";
#else
constexpr const char* DRIVER_LIBRARY = "libcuda.so.1";
#endif

} // namespace

int cuda_device_count(const std::string& library) {
#if defined(__APPLE__)
    (void)library;
    return 0;
#else
    // The library stays loaded: the driver keeps state for the process and
    // a GPU runtime would load it again anyway.
    void* handle = load_library(library);
    if (handle == nullptr) {
        return 0;
    }
    auto cu_init = reinterpret_cast<CuInit>(library_symbol(handle, "cuInit"));
    auto cu_count = reinterpret_cast<CuDeviceGetCount>(library_symbol(handle, "cuDeviceGetCount"));
    if (cu_init == nullptr || cu_count == nullptr) {
        throw Error(fmt::format("{} lacks cuInit or cuDeviceGetCount", library));
    }
    const int init = cu_init(0);
    if (init == CUDA_ERROR_NO_DEVICE || init == CUDA_ERROR_INSUFFICIENT_DRIVER) {
        return 0;
    }
    if (init != CUDA_SUCCESS) {
        throw Error(fmt::format("cuInit failed with CUDA error {}", init));
    }
    int count = 0;
    const int rc = cu_count(&count);
    if (rc != CUDA_SUCCESS) {
        throw Error(fmt::format("cuDeviceGetCount failed with CUDA error {}", rc));
    }
    return count;
#endif
}

int cuda_device_count() {
    return cuda_device_count(DRIVER_LIBRARY);
}

} // namespace tessivo::recognition
