#include "core/file_io.h"

#include "core/errors.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tessivo {

namespace fs = std::filesystem;

namespace {

std::string errno_text() {
    return std::strerror(errno);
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
