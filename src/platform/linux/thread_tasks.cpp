/*
 * Lets other threads interrupt a thread blocked in poll() and hand it work, through a pipe that
 * carries only wake-ups and a task queue guarded by the caller's mutex.
 */
#include "platform/linux/thread_tasks.h"

#include "core/errno_text.h"
#include "core/errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace tessivo::platform {

WakePipe::WakePipe() {
    // Non-blocking at both ends: drain() stops once the pipe is empty, and wake() does not stall
    // on a full one, which is readable anyway.
    if (pipe2(_fds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Error(std::string("cannot create a wake-up pipe: ") + errno_text(errno));
}

WakePipe::~WakePipe() {
    close(_fds[0]);
    close(_fds[1]);
}

void WakePipe::wake() {
    char byte = 1;
    [[maybe_unused]] ssize_t n = write(_fds[1], &byte, 1);
}

void WakePipe::drain() {
    char buffer[64];
    while (read(_fds[0], buffer, sizeof buffer) > 0) {
    }
}

bool run_waiting_tasks(std::mutex& mutex, const bool& stopping, Tasks& waiting) {
    Tasks tasks;
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return false;
        tasks.swap(waiting);
    }
    for (auto& task : tasks)
        task();
    return true;
}

} // namespace tessivo::platform
