#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessivo::recognition {

// The GPU runtime downloaded at run time (cuBLAS and cuDNN): where it lives
// and whether it is complete. By default the CUDA installer's own answers;
// tests put their own in.
struct GpuRuntime {
    std::function<std::filesystem::path()> cache_dir;
    std::function<bool()> is_installed;
};
void set_gpu_runtime(GpuRuntime runtime);
GpuRuntime gpu_runtime();

// Makes the NVIDIA runtime libraries findable, once at process start and
// before any model is loaded: collects the library folders of NVIDIA runtime
// packages next to the program (<program dir>/nvidia/<package>/lib, and the
// same under <prefix>/lib/tessivo) and the downloaded GPU runtime's folder,
// puts them in front of LD_LIBRARY_PATH (PATH on Windows, where they are also
// registered as DLL directories) for child processes, and remembers them for
// load_library. Never fails outward; does nothing on macOS.
void add_cuda_library_dirs();

// The same with explicit package roots (folders holding nvidia/<package>/...).
void add_cuda_library_dirs(const std::vector<std::filesystem::path>& package_roots);

// Folders collected by add_cuda_library_dirs, in search order.
std::vector<std::filesystem::path> cuda_library_dirs();

// Loads a shared library: by full path from each remembered folder first
// (a running process does not re-read LD_LIBRARY_PATH), then through the
// system's own search. Returns nullptr when it cannot be found or loaded.
void* load_library(const std::string& name);
void* library_symbol(void* handle, const char* symbol);

} // namespace tessivo::recognition
