/*
 * Creates uniquely named temporary folders and overrides environment variables for the lifetime of
 * an object, with separate Windows and POSIX code. TempHome joins the two: its folder is declared
 * before its variables, so it exists when their values are formed and is deleted only after they
 * are restored. The environment is shared by the whole process, so nested overrides of one
 * variable must end in reverse order.
 */
#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tessivo::test {

namespace fs = std::filesystem;

#ifdef _WIN32

TempDir::TempDir() {
    wchar_t base[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, base);
    static int counter = 0;
    for (;;) {
        fs::path candidate = fs::path(base) / ("tessivo-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                               std::to_string(counter++) + "-" + std::to_string(GetTickCount()));
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            _path = candidate;
            return;
        }
        // Only a name already taken is worth another try, with the next counter value; other
        // errors would repeat forever.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            throw std::runtime_error("cannot create a temporary folder");
        }
    }
}

ScopedEnv::ScopedEnv(const EnvString& name, const std::optional<EnvString>& value) : _name(name) {
    wchar_t buffer[32768];
    const DWORD n = GetEnvironmentVariableW(name.c_str(), buffer, 32768);
    if (n > 0 && n < 32768) {
        _old = EnvString(buffer, n);
    }
    SetEnvironmentVariableW(name.c_str(), value ? value->c_str() : nullptr);
}

ScopedEnv::~ScopedEnv() {
    SetEnvironmentVariableW(_name.c_str(), _old ? _old->c_str() : nullptr);
}

#else

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessivo-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, which then holds
    // the real name.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    _path = tmpl;
}

ScopedEnv::ScopedEnv(const EnvString& name, const std::optional<EnvString>& value) : _name(name) {
    if (const char* v = std::getenv(name.c_str())) {
        // Copied into a string, because the change below may invalidate the pointer from getenv.
        _old = v;
    }
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (_old) {
        ::setenv(_name.c_str(), _old->c_str(), 1);
    } else {
        ::unsetenv(_name.c_str());
    }
}

TempHome::TempHome()
    : _home("HOME", _dir.path().string()), _config("XDG_CONFIG_HOME", (_dir.path() / ".config").string()),
      _data("XDG_DATA_HOME", (_dir.path() / ".local/share").string()),
      _cache("XDG_CACHE_HOME", (_dir.path() / ".cache").string()) {}

#endif

// A folder a test made read-only is still removed.
TempDir::~TempDir() {
    std::error_code ec;
    // Removing entries needs write and search rights on the folder that holds them.
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(_path, ec);
}

} // namespace tessivo::test
