#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tessivo {

// A one-shot timer: start() runs a callback once, `delay` from now, on the
// timer's thread. A new start() replaces a callback still waiting; cancel()
// drops it. Neither waits for a callback already running. Any thread, the
// callback itself included (it may start the timer again).
class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    virtual void start(std::chrono::milliseconds delay, std::function<void()> callback) = 0;
    virtual void cancel() = 0;
};

// The timer on one waiting thread called `thread_name`. Destroying it drops
// a waiting callback and ends the thread: joined, or let go when the timer is
// destroyed by its own callback. A failure escaping a callback is logged
// under "tessivo.timer" and ends only that callback.
std::unique_ptr<OneShotTimer> make_one_shot_timer(const std::string& thread_name);

} // namespace tessivo
