#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>

namespace tessivo::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tessivo-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    _path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(_path, ec);
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : _name(name) {
    if (const char* v = std::getenv(name.c_str())) {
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

} // namespace tessivo::test
