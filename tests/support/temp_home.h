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

// A name or value of an environment variable in the system's own characters
// (UTF-16 on Windows).
using EnvString = std::filesystem::path::string_type;

// Sets (or, with nullopt, removes) an environment variable of this process for
// its lifetime and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(const EnvString& name, const std::optional<EnvString>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    EnvString _name;
    std::optional<EnvString> _old;
};

#ifndef _WIN32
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
#endif

} // namespace tessivo::test
