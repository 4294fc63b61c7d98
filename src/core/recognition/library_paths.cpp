/*
 * Finds folders that hold GPU libraries and loads shared libraries from them by name.
 * add_cuda_library_dirs gathers the folders, remembers them and puts them in front of the
 * platform's search variable; load_library later tries the remembered ones in that order before it
 * asks the system loader. It therefore has to run before the first load that depends on those
 * folders. The folder list and the replaceable GpuRuntime share one mutex, while the environment
 * is changed without it.
 */
#include "core/recognition/library_paths.h"

#include "core/logging.h"
#include "core/net/cuda_installer.h"

#include <cstdlib>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace tessivo::recognition {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr const char* LIB_SUBDIR = "bin";
constexpr const char* PATH_VARIABLE = "PATH";
constexpr char PATH_SEPARATOR = ';';
#else
constexpr const char* LIB_SUBDIR = "lib";
constexpr const char* PATH_VARIABLE = "LD_LIBRARY_PATH";
constexpr char PATH_SEPARATOR = ':';
#endif

std::mutex& state_mutex() {
    static std::mutex m;
    return m;
}

// Returns a bare reference, as remembered_dirs does, so callers hold state_mutex while they use
// it. Being a local static, it is built on first use, whatever the order of static initialisation.
GpuRuntime& runtime_slot() {
    static GpuRuntime runtime{
        [] { return cuda_installer::cache_dir(); },
        [] { return cuda_installer::is_installed(); },
    };
    return runtime;
}

std::vector<fs::path>& remembered_dirs() {
    static std::vector<fs::path> dirs;
    return dirs;
}

fs::path program_dir() {
#if defined(__linux__)
    std::error_code ec;
    const auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path{} : exe.parent_path();
#elif defined(_WIN32)
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return n == 0 ? fs::path{} : fs::path(std::wstring(buffer, n)).parent_path();
#else
    return {};
#endif
}

void set_env(const char* name, const std::string& value) {
#if defined(_WIN32)
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1); // NOLINT(concurrency-mt-unsafe): at start-up, before any thread
#endif
}

} // namespace

void set_gpu_runtime(GpuRuntime runtime) {
    std::lock_guard lock(state_mutex());
    runtime_slot() = std::move(runtime);
}

// A copy, so the callbacks in it run after the lock is released and may themselves call functions
// here that take the mutex.
GpuRuntime gpu_runtime() {
    std::lock_guard lock(state_mutex());
    return runtime_slot();
}

void add_cuda_library_dirs(const std::vector<fs::path>& package_roots) {
#if defined(__APPLE__)
    (void)package_roots;
#else
    auto log = logging::get("tessivo.transcriber");
    std::vector<fs::path> dirs;
    try {
        for (const auto& root : package_roots) {
            const fs::path nvidia = root / "nvidia";
            std::error_code ec;
            if (root.empty() || !fs::is_directory(nvidia, ec)) {
                continue;
            }
            // Each package folder is checked for its own library folder, such as nvidia/foo/lib on
            // Linux or nvidia/foo/bin on Windows.
            for (const auto& entry : fs::directory_iterator(nvidia)) {
                const fs::path lib = entry.path() / LIB_SUBDIR;
                if (fs::is_directory(lib, ec)) {
                    dirs.push_back(lib);
                }
            }
        }
        // Has its own try block so that a failing cache probe does not lose the package folders
        // already found.
        try {
            const auto runtime = gpu_runtime();
            const fs::path cache = runtime.cache_dir ? runtime.cache_dir() : fs::path{};
            if (!cache.empty() && fs::is_directory(cache)) {
                dirs.push_back(cache);
            }
        } catch (const std::exception& e) {
            log->debug("cuda_installer cache dir probe skipped: {}", e.what());
        }
        for (const auto& dir : dirs) {
#if defined(_WIN32)
            // A refusal by the system is ignored: PATH still carries the folder.
            AddDllDirectory(dir.wstring().c_str());
#endif
            std::lock_guard lock(state_mutex());
            remembered_dirs().push_back(dir);
        }
        if (dirs.empty()) {
            return;
        }
        // New folders go before the old value so that they win: /a and /b with a previous /c give
        // /a:/b:/c.
        std::string value;
        for (const auto& dir : dirs) {
            value += dir.string();
            value += PATH_SEPARATOR;
        }
        const char* previous = std::getenv(PATH_VARIABLE);
        value += previous != nullptr ? previous : "";
        set_env(PATH_VARIABLE, value);
        log->debug("Added {} CUDA lib dir(s) to {}", dirs.size(), PATH_VARIABLE);
    } catch (const std::exception& e) {
        log->debug("_add_cuda_dll_dirs skipped: {}", e.what());
    }
#endif
}

void add_cuda_library_dirs() {
    const fs::path dir = program_dir();
    // An empty path must not reach the join below, where it would become the relative lib/tessivo
    // and depend on the working directory. The empty list still lets the runtime cache folder be
    // added.
    if (dir.empty()) {
        add_cuda_library_dirs(std::vector<fs::path>{});
        return;
    }
    // For a program in /opt/app/bin the roots are that folder and /opt/app/lib/tessivo.
    add_cuda_library_dirs({dir, dir.parent_path() / "lib" / "tessivo"});
}

std::vector<fs::path> cuda_library_dirs() {
    std::lock_guard lock(state_mutex());
    return remembered_dirs();
}

void* load_library(const std::string& name) {
    // Only a plain file name is looked up in the remembered folders; a name with a folder part
    // goes straight to the system loader.
    const bool bare = fs::path(name).filename() == fs::path(name);
    if (bare) {
        for (const auto& dir : cuda_library_dirs()) {
            const fs::path full = dir / name;
            std::error_code ec;
            if (!fs::exists(full, ec)) {
                continue;
            }
#if defined(_WIN32)
            if (HMODULE h = LoadLibraryW(full.wstring().c_str())) {
                return reinterpret_cast<void*>(h);
            }
#else
            // RTLD_NOW makes unresolved functions fail here, so the next folder gets its turn.
            // RTLD_GLOBAL lets libraries loaded later use these symbols.
            if (void* h = dlopen(full.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
                return h;
            }
#endif
        }
    }
#if defined(_WIN32)
    return reinterpret_cast<void*>(LoadLibraryA(name.c_str()));
#else
    // Null when this fails too, which cuda_device_count reads as no driver.
    return dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL);
#endif
}

void* library_symbol(void* handle, const char* symbol) {
#if defined(_WIN32)
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle), symbol));
#else
    return dlsym(handle, symbol);
#endif
}

} // namespace tessivo::recognition
