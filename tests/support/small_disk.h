#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tessivo::test {

// A small file system of its own (tmpfs) mounted on a fresh folder, to see
// what the program does when the disk is full. Mounting needs the right to
// (root, as the tests run in CI); without it mounted() is false and
// why_not() says why. Unmounted at destruction.
class SmallDisk {
public:
    explicit SmallDisk(std::uint64_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return _mounted; }
    const std::string& why_not() const { return _why_not; }
    const std::filesystem::path& path() const { return _path; }

    // Fills the disk with a filler file until nothing more fits, then gives
    // back about `room` bytes (whole pages), so that a write of more than
    // that fails part-way.
    void fill(std::uint64_t room = 0);
    // Removes the filler: the user made room.
    void make_room();

private:
    std::filesystem::path _path;
    bool _mounted = false;
    std::string _why_not;
};

} // namespace tessivo::test
