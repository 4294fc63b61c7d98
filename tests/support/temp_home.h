#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace tessivo::test {

// A fresh temporary directory, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return _path; }

private:
    std::filesystem::path _path;
};

// Sets an environment variable for its lifetime and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    std::optional<std::string> _old;
};

// Points HOME and the XDG base directories at a fresh temporary folder, so the
// per-user stores of the code under test write there.
class TempHome {
public:
    TempHome();
    const std::filesystem::path& path() const { return _dir.path(); }

private:
    TempDir _dir;
    ScopedEnv _home, _config, _data, _cache;
};

} // namespace tessivo::test
