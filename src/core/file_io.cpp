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

#if defined(_WIN32)

namespace {

struct Handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
};

// "<pid>.<n>" with digits only: the pid, or 0 when `suffix` is not of that form.
DWORD temporary_owner(const std::string& suffix) {
    const auto dot = suffix.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == suffix.size() || dot > 9)
        return 0;
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (i != dot && (suffix[i] < '0' || suffix[i] > '9'))
            return 0;
    }
    return static_cast<DWORD>(std::stoul(suffix.substr(0, dot)));
}

bool process_running(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return GetLastError() != ERROR_INVALID_PARAMETER; // no such process; else it exists but is not ours to ask
    }
    DWORD code = 0;
    const bool running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

} // namespace

std::string read_file(const fs::path& path, std::uint64_t max_bytes) {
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
    if (static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
        throw Error("cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    std::string out(static_cast<size_t>(size.QuadPart), '\0');
    size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            if (out.size() > max_bytes) {
                throw Error("cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
            }
            out.resize(out.size() + 4096); // the file grew since its size was read: read on, within the limit
        }
        DWORD n = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(out.size() - have, 1u << 30));
        if (!ReadFile(file.handle, out.data() + have, want, &n, nullptr)) {
            throw Error("cannot read " + path.string() + ": " + windows::last_error_text());
        }
        if (n == 0)
            break;
        have += n;
    }
    out.resize(have);
    if (out.size() > max_bytes) {
        throw Error("cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    return out;
}

// Windows cannot rename over a file that another process holds open without
// delete sharing (an editor, a virus scanner, the search indexer); such holds
// are usually short, so the replacement is tried again for a while. The
// target is never touched until the rename succeeds.
void write_file_atomically(const fs::path& path, const std::string& content) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = path;
    tmp += ".tmp." + std::to_string(GetCurrentProcessId()) + "." + std::to_string(counter++);

    HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw Error("cannot write " + path.string() + ": " + windows::last_error_text());
    }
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
        const bool held =
            code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
        if (!held || attempt >= detail::REPLACE_ATTEMPTS) {
            fail("cannot replace", windows::error_text(code));
        }
        std::this_thread::sleep_for(detail::REPLACE_RETRY_PAUSE);
    }
}

int remove_stale_temporaries(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".tmp.";
    std::error_code ec;
    int removed = 0;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        const DWORD owner = temporary_owner(name.substr(prefix.size()));
        if (owner == 0 || owner == GetCurrentProcessId() || process_running(owner))
            continue; // its writer may still be running
        std::error_code remove_ec;
        if (it->is_regular_file(remove_ec) && fs::remove(it->path(), remove_ec))
            ++removed;
    }
    return removed;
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

// "<pid>.<n>" with digits only: the pid, or 0 when `suffix` is not of that form.
pid_t temporary_owner(const std::string& suffix) {
    const auto dot = suffix.find('.');
    if (dot == 0 || dot == std::string::npos || dot + 1 == suffix.size() || dot > 9)
        return 0;
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (i != dot && (suffix[i] < '0' || suffix[i] > '9'))
            return 0;
    }
    return static_cast<pid_t>(std::stol(suffix.substr(0, dot)));
}

} // namespace

std::string read_file(const fs::path& path, std::uint64_t max_bytes) {
    // Non-blocking open: a FIFO without a writer must not hang the reader.
    Fd file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        throw Error("cannot open " + path.string() + ": " + errno_text());
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        throw Error("cannot read " + path.string() + ": " + errno_text());
    }
    if (!S_ISREG(info.st_mode)) {
        throw Error("cannot read " + path.string() + ": not a regular file");
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        throw Error("cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    std::string out(static_cast<size_t>(info.st_size), '\0');
    size_t have = 0;
    for (;;) {
        if (have == out.size()) {
            if (out.size() > max_bytes) {
                throw Error("cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
            }
            out.resize(out.size() + 4096); // the file grew since fstat: read on, within the limit
        }
        const ssize_t n = ::read(file.fd, out.data() + have, out.size() - have);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error("cannot read " + path.string() + ": " + errno_text());
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    out.resize(have);
    if (out.size() > max_bytes) {
        throw Error("cannot read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    }
    return out;
}

void write_file_atomically(const fs::path& path, const std::string& content) {
    static std::atomic<unsigned> counter{0};
    fs::path tmp = path;
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);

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
            std::string why = errno_text();
            ::close(fd);
            ::unlink(tmp.c_str());
            throw Error("cannot write " + path.string() + ": " + why);
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        std::string why = errno_text();
        ::close(fd);
        ::unlink(tmp.c_str());
        throw Error("cannot write " + path.string() + ": " + why);
    }
    if (::close(fd) != 0) {
        std::string why = errno_text();
        ::unlink(tmp.c_str());
        throw Error("cannot write " + path.string() + ": " + why);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        std::string why = errno_text();
        ::unlink(tmp.c_str());
        throw Error("cannot replace " + path.string() + ": " + why);
    }
}

int remove_stale_temporaries(const fs::path& path) {
    const std::string prefix = path.filename().string() + ".tmp.";
    std::error_code ec;
    int removed = 0;
    for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0)
            continue;
        const pid_t owner = temporary_owner(name.substr(prefix.size()));
        if (owner <= 0 || owner == ::getpid())
            continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH)
            continue; // its writer may still be running
        std::error_code remove_ec;
        if (it->is_regular_file(remove_ec) && fs::remove(it->path(), remove_ec))
            ++removed;
    }
    return removed;
}

#endif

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
