/*
 * Works out the per-user folders from environment variables and creates them on request. The three
 * public path functions share env_path and home_dir, and the platform is chosen at compile time.
 * Nothing is cached, so a changed variable takes effect on the next call. Finding a path can
 * itself throw when no home folder is known.
 */
#include "core/user_paths.h"

#include "core/errno_text.h"
#include "core/errors.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tessivo {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
// The wide environment: a user folder may hold characters outside the ANSI code page.
fs::path env_path(const char* name) {
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));
    std::wstring value(MAX_PATH, L'\0');
    DWORD n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // When the buffer is too small the call returns the size needed, including the terminating
    // null; on success it returns the length without it.
    if (n > value.size()) {
        value.resize(n);
        n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    }
    // Trims to the text actually written. An unset variable gives 0 and so an empty path, as does
    // a value that outgrew the buffer between the two calls.
    value.resize(n < value.size() ? n : 0);
    return value.empty() ? fs::path{} : fs::path(value);
}
#else
fs::path env_path(const char* name) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so callers only test for an empty path.
    return (v != nullptr && *v != '\0') ? fs::path(v) : fs::path{};
}
#endif

fs::path home_dir() {
    // HOME is preferred on Windows as well, with USERPROFILE as the fallback.
    fs::path home = env_path("HOME");
    if (home.empty()) {
        home = env_path("USERPROFILE");
    }
    if (home.empty()) {
        throw Error("cannot find the home directory (HOME is not set)");
    }
    return home;
}

#if !defined(_WIN32) && !defined(__APPLE__)
// XDG: a relative value is invalid and must be ignored.
fs::path xdg(const char* var, const char* fallback) {
    fs::path p = env_path(var);
    if (p.empty() || p.is_relative()) {
        p = home_dir() / fallback;
    }
    return p / APP_DIR_NAME;
}
#endif

// Settings and data share one folder on Windows and macOS; XDG keeps them
// apart (`var`, or `fallback` below the home folder).
fs::path settings_or_data_dir([[maybe_unused]] const char* var, [[maybe_unused]] const char* fallback) {
#if defined(_WIN32)
    fs::path base = env_path("APPDATA");
    return (base.empty() ? home_dir() / "AppData" / "Roaming" : base) / APP_DIR_NAME;
#elif defined(__APPLE__)
    return home_dir() / "Library" / "Application Support" / APP_DIR_NAME;
#else
    return xdg(var, fallback);
#endif
}

} // namespace

fs::path user_config_dir() {
    return settings_or_data_dir("XDG_CONFIG_HOME", ".config");
}

fs::path user_data_dir() {
    return settings_or_data_dir("XDG_DATA_HOME", ".local/share");
}

fs::path user_cache_dir() {
#if defined(_WIN32)
    fs::path base = env_path("LOCALAPPDATA");
    return (base.empty() ? home_dir() / "AppData" / "Local" : base) / APP_DIR_NAME / "Cache";
#elif defined(__APPLE__)
    return home_dir() / "Library" / "Caches" / APP_DIR_NAME;
#else
    return xdg("XDG_CACHE_HOME", ".cache");
#endif
}

const fs::path& ensure_dir(const fs::path& dir) {
    std::error_code ec;
    // An error here is not reported at once; a parent that is still missing makes creating the
    // folder itself fail below.
    if (dir.has_parent_path()) {
        fs::create_directories(dir.parent_path(), ec);
    }
#if defined(_WIN32)
    fs::create_directory(dir, ec);
#else
    // The folder holds transcripts and settings: its owner's only, however old.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error("cannot create directory " + dir.string() + ": " + errno_text(errno));
    }
    struct stat info {};
    // Only a folder owned by this user is changed, and only if group or others have some access:
    // 0755 becomes 0700.
    if (::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
        (info.st_mode & 077) != 0) {
        (void)::chmod(dir.c_str(), info.st_mode & 0700);
    }
#endif
    // mkdir also reports EEXIST for a plain file of that name, and on Windows the creation error
    // was not looked at, so this check decides for both.
    if (!fs::is_directory(dir, ec)) {
        throw Error("cannot create directory " + dir.string() + ": " + (ec ? ec.message() : "not a folder"));
    }
    // This is the caller's own argument, so do not keep the reference when a temporary path was
    // passed.
    return dir;
}

} // namespace tessivo
