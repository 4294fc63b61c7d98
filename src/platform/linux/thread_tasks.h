#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace tessivo::platform {

// A self-pipe that wakes a thread blocked in poll(): one thread writes, the owner polls read_fd().
class WakePipe {
public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    int read_fd() const { return _fds[0]; }
    void wake();
    void drain();

private:
    int _fds[2] = {-1, -1};
};

// The work other threads hand the thread that owns a connection.
using Tasks = std::deque<std::function<void()>>;

// Takes the tasks waiting in `waiting` under `mutex` and runs them outside it.
// Returns false, running none, when `stopping` is set (also read under `mutex`).
bool run_waiting_tasks(std::mutex& mutex, const bool& stopping, Tasks& waiting);

} // namespace tessivo::platform
