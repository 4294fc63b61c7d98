#pragma once

#include "core/logging.h"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessivo::test {

// For fuzz targets of the stores: a private home folder for the per-user
// files, no D-Bus session (the credential store stays unreachable) and no log
// output. Call once from LLVMFuzzerInitialize.
inline void fuzz_in_private_home() {
    // In memory where there is a tmpfs: each save is flushed to disk.
    std::string pattern =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm/tessivo-fuzz-XXXXXX" : "/tmp/tessivo-fuzz-XXXXXX";
    static const std::filesystem::path home = ::mkdtemp(pattern.data());
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    });
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("GROQ_API_KEY");
    logging::setup(false);
    logging::set_level(spdlog::level::off);
}

} // namespace tessivo::test
