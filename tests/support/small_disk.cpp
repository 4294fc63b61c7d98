/*
 * Gives a test a tmpfs of limited size on a fresh folder and uses it up through one filler file. A
 * refused mount does not throw: the folder then stays an ordinary one, so a test must check
 * mounted() before fill(), which would otherwise write to the disk that holds the temporary
 * folder. The destructor detaches the mount before it removes the folder.
 */
#include "support/small_disk.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tessivo::test {

namespace {

constexpr const char* FILLER = ".filler";

} // namespace

SmallDisk::SmallDisk(std::uint64_t bytes) {
    std::string pattern = (fs::temp_directory_path() / "tessivo-disk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    }
    _path = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tessivo-test", _path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
        _mounted = true;
    } else {
        _why_not = "cannot mount a small tmpfs on " + _path.string() + ": " + std::strerror(errno) +
                   " (needs the right to mount, as root has)";
    }
}

SmallDisk::~SmallDisk() {
    if (_mounted) {
        ::umount2(_path.c_str(), MNT_DETACH);
    }
    std::error_code ec;
    fs::remove_all(_path, ec);
}

void SmallDisk::fill(std::uint64_t room) {
    const fs::path filler = _path / FILLER;
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::runtime_error("cannot create " + filler.string() + ": " + std::strerror(errno));
    }
    // Ever smaller blocks until not one byte more fits.
    std::vector<char> block(1 << 20, 'f');
    // The size goes from 1 MiB through 512 KiB down to 1 byte, then to 0, which ends the loop. A
    // short write also moves on to the next size; the bytes it did write stay in the file.
    for (std::size_t size = block.size(); size > 0; size /= 2) {
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    }
    if (room > 0) {
        const off_t end = ::lseek(fd, 0, SEEK_END);
        // A filler of 10485760 bytes with a `room` of 4096 is cut to 10481664; a `room` as large
        // as the filler or larger empties it.
        const off_t keep = end > static_cast<off_t>(room) ? end - static_cast<off_t>(room) : 0;
        if (::ftruncate(fd, keep) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot shorten " + filler.string() + ": " + std::strerror(errno));
        }
    }
    ::close(fd);
}

void SmallDisk::make_room() {
    std::error_code ec;
    fs::remove(_path / FILLER, ec);
}

} // namespace tessivo::test
