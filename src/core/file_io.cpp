/*
 * Reads whole files up to a size limit, replaces files by way of a temporary beside the target,
 * and clears away temporaries whose writers have ended. Windows and POSIX have their own
 * read_file, write_file_atomically and writer_may_run; the read loop, the name parsing and the
 * last two functions are shared. The temporary's name, the target's plus ".tmp.<pid>.<counter>",
 * ties both writers to remove_stale_temporaries, so a change to it has to be made in all three.
 * Failed opens, reads and renames throw Error with the path, while the last two functions report
 * through their result.
 */
#include "core/file_io.h"

#include "core/errno_text.h"
#include "core/errors.h"

#if defined(_WIN32)
#include "core/windows_text.h"

#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace tessivo {

namespace fs = std::filesystem;

namespace {

Error too_large(const fs::path& path, std::uint64_t max_bytes) {
    return Error("cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
}

// The rest of a file opened for reading whose size was `size`, through
// `read_some(buffer, room)`: the bytes it read, 0 at the end of the file
// (it throws on an error). A file that grew since its size was read is read
// on, within the limit.
template <class ReadSome>
std::string read_to_end(const fs::path& path, std::uint64_t size, std::uint64_t max_bytes, ReadSome read_some) {
    // Checked before the buffer is allocated, so an oversized file costs no memory. A file of
    // exactly max_bytes is accepted.
    if (size > max_bytes) {
        throw too_large(path, max_bytes);
    }
    std::string out(static_cast<size_t>(size), '\0');
    size_t have = 0;
    for (;;) {
        // A full buffer does not prove the end of the file; only a read of 0 does. A 10-byte file
        // fills its 10 bytes, the buffer grows to 4106, the next read gives 0 and the result is
        // cut back to 10.
        if (have == out.size()) {
            // Here every byte of the buffer has been read, so a growing file is stopped at most
            // 4096 bytes past the limit.
            if (out.size() > max_bytes) {
                throw too_large(path, max_bytes);
            }
            out.resize(out.size() + 4096);
        }
        const size_t n = read_some(out.data() + have, out.size() - have);
        if (n == 0)
            break;
        have += n;
    }
    out.resize(have);
    // Catches growth that ended inside the last block: with a limit of 10, an eleventh byte fits
    // the enlarged buffer and is noticed only here.
    if (out.size() > max_bytes) {
        throw too_large(path, max_bytes);
    }
    return out;
}

// "<pid>.<n>" with digits only: the pid, or 0 when `suffix` is not of that form.
unsigned long temporary_owner(const std::string& suffix) {
    // "1234.0" gives 1234, while "1234", ".5" and "12.3.4" give 0. At most nine digits may stand
    // before the dot, so stoul cannot overflow even a 32-bit unsigned long.
    const auto dot = suffix.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == suffix.size() || dot > 9)
        return 0;
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (i != dot && (suffix[i] < '0' || suffix[i] > '9'))
            return 0;
    }
    return std::stoul(suffix.substr(0, dot));
}

// Whether the process that wrote a temporary may still be running.
bool writer_may_run(unsigned long pid);

} // namespace

#if defined(_WIN32)

namespace {

// The empty value is INVALID_HANDLE_VALUE, which CreateFileW returns on failure. OpenProcess
// returns null instead, so its handles do not belong in here.
struct Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

bool process_running(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return GetLastError() != ERROR_INVALID_PARAMETER; // no such process; else it exists but is not ours to ask
    }
    DWORD code = 0;
    // An ended process can still be opened while someone holds a handle to it, so its exit code
    // decides.
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

bool writer_may_run(unsigned long pid) {
    const auto owner = static_cast<DWORD>(pid);
    return owner == GetCurrentProcessId() || process_running(owner);
}

} // namespace

std::string read_file(const fs::path& path, std::uint64_t max_bytes) {
    // Sharing all three kinds of access lets other processes write, rename or delete the file
    // while it is being read.
    Handle file{CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.handle == INVALID_HANDLE_VALUE) {
        throw Error("cannot open " + path.string() + ": " + windows::last_error_text());
    }
    if (GetFileType(file.handle) != FILE_TYPE_DISK) {
        throw Error("cannot read " + path.string() + ": not a regular file");
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.handle, &size)) {
        throw Error("cannot read " + path.string() + ": " + windows::last_error_text());
    }
    return read_to_end(path, static_cast<std::uint64_t>(size.QuadPart), max_bytes, [&](char* at, size_t room) {
        DWORD n = 0;
        // ReadFile counts in 32 bits, so one call asks for at most 1 GiB and the loop in
        // read_to_end fetches the rest.
        if (!ReadFile(file.handle, at, static_cast<DWORD>(std::min<size_t>(room, 1u << 30)), &n, nullptr)) {
            throw Error("cannot read " + path.string() + ": " + windows::last_error_text());
        }
        return static_cast<size_t>(n);
    });
}

// Windows cannot rename over a file that another process holds open without
// delete sharing (an editor, a virus scanner, the search indexer); such holds
// are usually short, so the replacement is tried again for a while. The
// target is never touched until the rename succeeds.
void write_file_atomically(const fs::path& path, const std::string& content) {
    // The pid keeps processes apart and the counter keeps calls within one process apart, so two
    // writers of the same target do not share a temporary.
    static std::atomic<unsigned> counter{0};
    fs::path tmp = path;
    tmp += ".tmp." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter++);

    HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw Error("cannot write " + path.string() + ": " + windows::last_error_text());
    }
    // The file must be closed before this is called: it was opened without sharing, and Windows
    // would refuse to delete it. Callers also fetch the error text before closing, since
    // CloseHandle may change the last error.
    auto fail = [&](const std::string& what, const std::string& why) {
        DeleteFileW(tmp.c_str());
        throw Error(what + " " + path.string() + ": " + why);
    };
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
        if (!WriteFile(file, p, chunk, &written, nullptr)) {
            std::string why = windows::last_error_text();
            CloseHandle(file);
            fail("cannot write", why);
        }
        p += written;
        left -= written;
    }
    // Puts the data on disk before the rename, so that a power failure does not leave the final
    // name on incomplete content.
    if (!FlushFileBuffers(file)) {
        std::string why = windows::last_error_text();
        CloseHandle(file);
        fail("cannot write", why);
    }
    if (!CloseHandle(file)) {
        fail("cannot write", windows::last_error_text());
    }
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        const DWORD code = GetLastError();
        // Access denied is also what a lasting refusal gives, such as a read-only target; that one
        // fails only after all attempts are used up.
        const bool held =
            code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
        // attempt starts at 1, so there are REPLACE_ATTEMPTS moves in all and one pause fewer.
        if (!held || attempt >= detail::REPLACE_ATTEMPTS) {
            fail("cannot replace", windows::error_text(code));
        }
        std::this_thread::sleep_for(detail::REPLACE_RETRY_PAUSE);
    }
}

#else

namespace {

std::string errno_text() {
    return tessivo::errno_text(errno);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

bool writer_may_run(unsigned long pid) {
    const auto owner = static_cast<pid_t>(pid);
    // Signal 0 delivers nothing and only tests for the process. A refusal such as EPERM still
    // means that it exists; ESRCH alone proves it gone. This process counts as running, since
    // another of its threads may be writing.
    return owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH;
}

} // namespace

std::string read_file(const fs::path& path, std::uint64_t max_bytes) {
    // Non-blocking open: a FIFO without a writer must not hang the reader.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        throw Error("cannot open " + path.string() + ": " + errno_text());
    }
    struct stat info {};
    // Asks the open descriptor, not the path, so the file checked is the file read even if the
    // path is replaced meanwhile.
    if (::fstat(file.fd, &info) != 0) {
        throw Error("cannot read " + path.string() + ": " + errno_text());
    }
    // A directory can be opened read-only without an error, so it is turned away here, along with
    // FIFOs and devices.
    if (!S_ISREG(info.st_mode)) {
        throw Error("cannot read " + path.string() + ": not a regular file");
    }
    return read_to_end(path, static_cast<std::uint64_t>(info.st_size), max_bytes, [&](char* at, size_t room) {
        for (;;) {
            const ssize_t n = ::read(file.fd, at, room);
            if (n >= 0) {
                return static_cast<size_t>(n);
            }
            // A signal that interrupts the read before any data arrived is no failure; the read is
            // repeated.
            if (errno != EINTR) {
                throw Error("cannot read " + path.string() + ": " + errno_text());
            }
        }
    });
}

void write_file_atomically(const fs::path& path, const std::string& content) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = path;
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);

    // Readable and writable by the owner only. The rename carries this mode to the target,
    // whatever mode the old file had.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        throw Error("cannot write " + path.string() + ": " + errno_text());
    }
    // The mode given to open is reduced by the umask only; make sure of it.
    (void)::fchmod(fd, 0600);
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // The text is taken first because close and unlink may overwrite errno.
            std::string why = errno_text();
            ::close(fd);
            ::unlink(tmp.c_str());
            throw Error("cannot write " + path.string() + ": " + why);
        }
        // write may accept fewer bytes than asked for, so the loop goes on from where it stopped.
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        std::string why = errno_text();
        ::close(fd);
        ::unlink(tmp.c_str());
        throw Error("cannot write " + path.string() + ": " + why);
    }
    // Some file systems report a failed write only at close. The descriptor is not closed a second
    // time, as its number may already be in use again.
    if (::close(fd) != 0) {
        std::string why = errno_text();
        ::unlink(tmp.c_str());
        throw Error("cannot write " + path.string() + ": " + why);
    }
    // Both names are in the same directory, so the rename is one step: a reader finds either the
    // old content or the new.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = errno_text();
        ::unlink(tmp.c_str());
        throw Error("cannot replace " + path.string() + ": " + why);
    }
}

#endif

// For "a.json" this considers "a.json.tmp.1234.0" and deletes it if process 1234 is gone;
// "a.json.tmp.old" is left alone. A pid since reused by another process keeps its file for a later
// call. An error while listing ends the scan with the count so far.
int remove_stale_temporaries(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".tmp.";
    std::error_code ec;
    int removed = 0;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        const unsigned long owner = temporary_owner(name.substr(prefix.size()));
        if (owner == 0 || writer_may_run(owner))
            continue;
        std::error_code remove_ec;
        if (it->is_regular_file(remove_ec) && fs::remove(it->path(), remove_ec))
            ++removed;
    }
    return removed;
}

// Returns the path of the copy, or an empty path when there was nothing to copy or the copy
// failed. An earlier .bak is replaced only once the new copy is complete. A file above read_file's
// default limit gets no backup.
fs::path keep_backup(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return {};
    }
    fs::path backup = path;
    backup += ".bak";
    try {
        write_file_atomically(backup, read_file(path));
    } catch (const Error&) {
        return {};
    }
    return backup;
}

} // namespace tessivo
