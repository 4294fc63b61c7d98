#pragma once

#include <filesystem>
#include <string>

namespace tessivo {

// Reads a whole file. Throws tessivo::Error naming the path when it cannot.
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `content` atomically: the bytes go to a temporary file
// in the same folder, are flushed to disk, and the temporary is renamed over
// the target. A crash at any moment leaves either the old or the new file.
// Throws tessivo::Error naming the path on failure (the temporary is removed).
void write_file_atomically(const std::filesystem::path& path, const std::string& content);

// Keeps an unreadable store file before it is replaced: copies `path` to
// `path` + ".bak" (replacing an older backup). Returns the backup's path, or
// an empty path when there was nothing to keep. Never throws.
std::filesystem::path keep_backup(const std::filesystem::path& path);

} // namespace tessivo
