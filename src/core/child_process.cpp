/*
 * Runs a child program with its three standard streams redirected, and collects its output until
 * it ends or the time is up. run_child makes the pipes, spawns the child and then loops on one
 * poll call that feeds input, drains both outputs and notices the exit, so neither side can block
 * the other on a full pipe. The small owner classes close descriptors, restore the signal mask and
 * kill and reap the child on every way out, exceptions included. The child stays unreaped until
 * the loop is over, because its process group id must remain valid for the kill.
 */
#include "core/child_process.h"

#include "core/errno_text.h"
#include "core/errors.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

extern char** environ;

namespace tessivo {

namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : _fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // The source is left at -1, so exactly one Fd closes the descriptor.
    Fd(Fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            _fd = std::exchange(other._fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return _fd; }
    bool open() const { return _fd >= 0; }
    void reset() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

private:
    int _fd = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

void make_pipe(Pipe& pipe) {
    int fds[2];
#if defined(__linux__)
    // Setting close-on-exec at creation leaves no gap in which another thread's child could
    // inherit the pipe and hold it open.
    const int made = ::pipe2(fds, O_CLOEXEC);
#else
    const int made = ::pipe(fds);
    if (made == 0) {
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    }
#endif
    if (made != 0)
        throw Error("cannot make a pipe for a child process: " + errno_text(errno));
    pipe.read = Fd(fds[0]);
    pipe.write = Fd(fds[1]);
}

// A descriptor that becomes readable when the child exits (Linux), or none:
// then the wait polls in short steps.
Fd exit_notifier(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
    // A failed call returns -1, which Fd treats as not open, so run_child falls back to its short
    // polling steps.
    return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
    (void)pid;
    return Fd();
#endif
}

// Blocks SIGPIPE on the calling thread while it writes to a child that may
// have stopped reading, and takes back a SIGPIPE those writes raised.
class SigpipeBlock {
public:
    SigpipeBlock() {
        sigemptyset(&_pipe);
        sigaddset(&_pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &_pipe, &_old);
        sigset_t pending;
        sigpending(&pending);
        // A SIGPIPE that was pending before this object existed belongs to someone else, so the
        // destructor must not consume it.
        _was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock() {
        sigset_t pending;
        sigpending(&pending);
        if (!_was_pending && sigismember(&pending, SIGPIPE) == 1) {
            int taken = 0;
            // The signal has to be taken while it is still blocked; restoring the old mask first
            // would deliver it and could end this process.
            sigwait(&_pipe, &taken);
        }
        pthread_sigmask(SIG_SETMASK, &_old, nullptr);
    }

private:
    sigset_t _pipe{};
    sigset_t _old{};
    bool _was_pending = false;
};

// The started child: killed with its process group and reaped if the run
// ends by an exception.
class Child {
public:
    explicit Child(pid_t pid) : _pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (_pid > 0) {
            kill_group();
            reap();
        }
    }
    pid_t pid() const { return _pid; }
    // Whether it has exited, leaving it unreaped (its process group id stays
    // taken until then).
    bool exited() const {
        // Zeroed first: with WNOHANG, waitid also succeeds when the child is still running, and
        // si_pid then stays 0 and differs from _pid.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno != EINTR)
                return true; // nothing left to wait for
        }
        return info.si_pid == _pid;
    }
    // A negative pid addresses the whole group. This works because spawn makes the child the
    // leader of a group whose id is its own pid.
    void kill_group() const { ::kill(-_pid, SIGKILL); }
    // The wait status; none when someone else reaped the child first.
    std::optional<int> reap() {
        int status = 0;
        pid_t done = -1;
        while ((done = ::waitpid(_pid, &status, 0)) < 0 && errno == EINTR) {
        }
        // Marks the child as gone, so the destructor neither signals nor waits for a pid the
        // system may have reused.
        _pid = -1;
        if (done < 0)
            return std::nullopt;
        return status;
    }

private:
    pid_t _pid;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&_actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&_actions); }
    posix_spawn_file_actions_t* get() { return &_actions; }

private:
    posix_spawn_file_actions_t _actions{};
};

class SpawnAttributes {
public:
    SpawnAttributes() { posix_spawnattr_init(&_attributes); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&_attributes); }
    posix_spawnattr_t* get() { return &_attributes; }

private:
    posix_spawnattr_t _attributes{};
};

// Starts the program and returns its pid. The pipe ends are close-on-exec, but the copies dup2
// makes on descriptors 0 to 2 are not, so the child keeps just those. `input` is null when there
// is nothing to feed.
pid_t spawn(const ChildOptions& options, Pipe* input, Pipe& out, Pipe& err) {
    SpawnActions actions;
    if (input)
        posix_spawn_file_actions_adddup2(actions.get(), input->read.get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);

    // A process group of its own, so a time-out ends whatever it started too;
    // no signal blocked and SIGPIPE at its default, whatever this process does.
    SpawnAttributes attributes;
    // Group 0 means a new group with the child's own pid as its id, which Child::kill_group relies
    // on.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);
    // Each attribute set above takes effect only when its flag is given here.
    posix_spawnattr_setflags(
        attributes.get(), static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::vector<char*> argv;
    // The pointers refer to the strings in `options`, which must stay unchanged until the spawn
    // call returns.
    for (const std::string& arg : options.argv)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.environment) {
        for (const std::string& entry : *options.environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }
    // An environment that is present but has no entries gives the child an empty one; only an
    // absent one inherits.
    char* const* env = options.environment ? envp.data() : environ;

    const std::string& program = options.argv.front();
    pid_t pid = 0;
    const int failed = program.find('/') == std::string::npos
                           ? posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), env)
                           : posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), env);
    // The posix_spawn functions return the error number instead of setting errno.
    if (failed != 0)
        throw Error("cannot start " + program + ": " + errno_text(failed));
    return pid;
}

// Reads what is there; false at the end of the stream.
bool drain(int fd, std::string& into, std::size_t limit, bool& truncated) {
    char buffer[65536];
    // The read end is a blocking descriptor, so drain may only be called after poll has reported
    // it; one read per report cannot stall.
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN;
    if (got == 0)
        return false;
    const auto size = static_cast<std::size_t>(got);
    // The inner min keeps the subtraction from going below zero. With a limit of 100, 90 bytes
    // held and 30 read, 10 are kept and `truncated` is set; once full, 0 are kept but reading goes
    // on.
    const std::size_t kept = std::min(size, limit - std::min(limit, into.size()));
    into.append(buffer, kept);
    truncated = truncated || kept < size;
    return true;
}

// Writes what fits; false when the input is done or the child stopped reading.
bool feed(int fd, const std::string& input, std::size_t& written) {
    // `written` carries over between calls, so a partial write resumes where the last one stopped.
    const ssize_t put = ::write(fd, input.data() + written, input.size() - written);
    if (put < 0)
        return errno == EINTR || errno == EAGAIN;
    written += static_cast<std::size_t>(put);
    return written < input.size();
}

} // namespace

ChildResult run_child(const ChildOptions& options) {
    if (options.argv.empty() || options.argv.front().empty())
        throw Error("no program to run");
    const auto deadline = Clock::now() + options.timeout;

    std::optional<Pipe> input;
    std::optional<SigpipeBlock> sigpipe;
    if (!options.input.empty()) {
        make_pipe(input.emplace());
        // In place before the first write. The block does not reach the child, as spawn gives it
        // an empty signal mask.
        sigpipe.emplace();
    }
    Pipe out;
    Pipe err;
    make_pipe(out);
    make_pipe(err);
    Child child(spawn(options, input ? &*input : nullptr, out, err));
    Fd exit_fd = exit_notifier(child.pid());
    // This process must drop its copies of the write ends, or the reads would never see the end of
    // the stream.
    out.write.reset();
    err.write.reset();
    if (input) {
        // With this copy closed, a child that stops reading shows up as POLLERR or a failed write.
        // The write end is made non-blocking so that a large input cannot stall the loop while
        // output waits to be read.
        input->read.reset();
        ::fcntl(input->write.get(), F_SETFL, ::fcntl(input->write.get(), F_GETFL) | O_NONBLOCK);
    }

    ChildResult result;
    std::size_t written = 0;
    bool exited = false;
    for (;;) {
        if (!exited && child.exited()) {
            exited = true;
            // The notifier stays readable after the exit and would make every later poll return at
            // once.
            exit_fd.reset();
            if (input)
                input->write.reset();
        }
        // Exit alone is not enough: output may still sit in the pipes. A process the child left
        // behind with an output open keeps the loop going until the deadline.
        if (exited && !out.read.open() && !err.read.open())
            break;
        // Rounded up, so 0.3 ms left waits 1 ms instead of counting as a time-out.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        // Without an exit notifier the exit is looked at every few milliseconds.
        const auto wait = exited || exit_fd.open() ? left : std::min(left, std::chrono::milliseconds(5));

        // Room for the two outputs, the input and the exit notifier, the most that is watched at
        // once.
        pollfd fds[4];
        nfds_t count = 0;
        const auto watch = [&](const Fd& fd, short events) {
            if (fd.open())
                fds[count++] = {fd.get(), events, 0};
        };
        watch(out.read, POLLIN);
        watch(err.read, POLLIN);
        if (input)
            watch(input->write, POLLOUT);
        watch(exit_fd, POLLIN);
        // The cap keeps a long time-out within int; after 60 seconds the loop simply comes round
        // and computes the rest anew.
        if (::poll(fds, count, static_cast<int>(std::min<std::int64_t>(wait.count(), 60000))) < 0) {
            if (errno == EINTR)
                continue;
            throw Error("cannot wait for " + options.argv.front() + ": " + errno_text(errno));
        }
        // A hang-up also sets revents, so drain gets to read the end of the stream. The exit
        // notifier matches no branch below: its wake-up only leads back to the exited() check.
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == out.read.get() && !drain(fds[i].fd, result.out, options.output_limit, result.truncated))
                out.read.reset();
            else if (fds[i].fd == err.read.get() &&
                     !drain(fds[i].fd, result.err, options.output_limit, result.truncated))
                err.read.reset();
            else if (input && fds[i].fd == input->write.get() &&
                     ((fds[i].revents & POLLERR) || !feed(fds[i].fd, options.input, written)))
                input->write.reset();
        }
    }

    // Must come before reap, which frees the process group id. The child itself may already have
    // exited here, with only its descendants left to kill.
    if (result.timed_out)
        child.kill_group();
    const std::optional<int> status = child.reap();
    // When the status is unknown, both fields keep their defaults: no exit status and signal 0.
    if (status && WIFEXITED(*status))
        result.exit_status = WEXITSTATUS(*status);
    else if (status && WIFSIGNALED(*status))
        result.signal = WTERMSIG(*status);
    return result;
}

} // namespace tessivo
