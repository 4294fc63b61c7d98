#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace tessivo {

namespace detail {
inline constexpr int REPLACE_ATTEMPTS = 40;
inline constexpr std::chrono::milliseconds REPLACE_RETRY_PAUSE{50};
} // namespace detail

// Largest file read_file accepts unless told otherwise.
inline constexpr std::uint64_t MAX_READ_BYTES = std::uint64_t{256} << 20;

// Reads a whole regular file of at most `max_bytes` bytes. A FIFO, device or
// folder is refused without waiting on it. Throws tessivo::Error naming the
// path when the file cannot be read or is too large.
std::string read_file(const std::filesystem::path& path, std::uint64_t max_bytes = MAX_READ_BYTES);

// Replaces `path` with `content` atomically: the bytes go to a temporary file
// in the same folder, are flushed to disk, and the temporary is renamed over
// the target. A crash at any moment leaves either the old or the new file.
// The new file is readable and writable by its owner only (0600), whatever
// the old one was. Throws tessivo::Error naming the path on failure (the
// temporary is removed). On Windows a target held open by another process
// is tried again for REPLACE_ATTEMPTS x REPLACE_RETRY_PAUSE before the write
// fails; the files there inherit the user folder's owner-only access.
void write_file_atomically(const std::filesystem::path& path, const std::string& content);

// Removes the temporaries write_file_atomically left for `path` when the
// process writing them was killed: "<name>.tmp.<pid>.<n>" of a process that
// no longer runs. Returns how many were removed. Never throws.
int remove_stale_temporaries(const std::filesystem::path& path);

// Keeps an unreadable store file before it is replaced: copies `path` to
// `path` + ".bak" (replacing an older backup; owner-only like the store).
// Returns the backup's path, or an empty path when there was nothing to
// keep. Never throws.
std::filesystem::path keep_backup(const std::filesystem::path& path);

} // namespace tessivo
