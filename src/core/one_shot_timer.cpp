/*
 * Runs one pending callback at its deadline on a dedicated thread. The timer object and the thread
 * meet in Shared: start, cancel and the destructor change it under the mutex, and wait_and_run
 * sleeps until a callback exists and then until its deadline. An empty callback means nothing is
 * pending. The callback is moved out and run with the mutex released, so it may itself call start
 * or cancel.
 */
#include "core/one_shot_timer.h"

#include "core/logging.h"
#include "core/named_thread.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessivo {

namespace chr = std::chrono;

namespace {

// What the waiting thread and the timer share. The thread holds it too, so a
// timer destroyed by its own callback leaves the thread something to finish on.
struct Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::function<void()> callback;
    chr::steady_clock::time_point deadline;
    bool stop = false;
};

void wait_and_run(const std::shared_ptr<Shared>& shared, const std::string& name) {
    Shared& s = *shared;
    std::unique_lock lock(s.mutex);
    while (!s.stop) {
        if (!s.callback) {
            s.wake.wait(lock);
            continue;
        }
        // A timeout alone is not enough: before the mutex was taken again, cancel may have emptied
        // the callback or start may have moved the deadline. In those cases the loop goes round
        // and waits afresh.
        if (s.wake.wait_until(lock, s.deadline) == std::cv_status::timeout && s.callback &&
            chr::steady_clock::now() >= s.deadline) {
            auto callback = std::move(s.callback);
            // A moved-from std::function has an unspecified value, so it is emptied explicitly to
            // mean "nothing pending".
            s.callback = nullptr;
            lock.unlock();
            try {
                callback();
            } catch (const std::exception& e) {
                logging::log_exception(*logging::get("tessivo.timer"), spdlog::level::err, e,
                                       "Timer '" + name + "' failed");
            }
            callback = nullptr; // what it holds goes before the lock is taken again
            // If the callback called start, the loop finds the new callback on its next pass. No
            // wake-up is lost, since stop and callback are checked before waiting.
            lock.lock();
        }
    }
}

class ThreadTimer final : public OneShotTimer {
public:
    explicit ThreadTimer(const std::string& name)
        : _shared(std::make_shared<Shared>()),
          _thread(named_thread(name, [shared = _shared, name] { wait_and_run(shared, name); })) {}

    ~ThreadTimer() override {
        // Declared outside the locked block, so whatever the callback captured is destroyed after
        // the mutex is released.
        std::function<void()> dropped;
        {
            std::lock_guard lock(_shared->mutex);
            _shared->stop = true;
            dropped = std::move(_shared->callback);
            _shared->callback = nullptr;
        }
        _shared->wake.notify_all();
        // A thread cannot join itself, so this case has to be told apart.
        if (_thread.get_id() == std::this_thread::get_id()) {
            _thread.detach(); // destroyed by its own callback: the thread ends when it returns
        } else {
            _thread.join();
        }
    }

    void start(chr::milliseconds delay, std::function<void()> callback) override {
        std::function<void()> replaced;
        {
            std::lock_guard lock(_shared->mutex);
            _shared->deadline = chr::steady_clock::now() + delay;
            replaced = std::move(_shared->callback);
            _shared->callback = std::move(callback);
        }
        // Wakes a thread that is idle or waiting for the previous deadline, so that it picks up
        // the new one.
        _shared->wake.notify_all();
    }

    void cancel() override {
        // Declared before the lock and therefore destroyed after it. The thread is not notified:
        // it wakes at the old deadline, finds no callback and goes back to waiting.
        std::function<void()> dropped;
        std::lock_guard lock(_shared->mutex);
        dropped = std::move(_shared->callback);
        _shared->callback = nullptr;
    }

private:
    // Must stay declared before _thread: members are initialised in declaration order, and the
    // thread's lambda copies this pointer.
    std::shared_ptr<Shared> _shared;
    std::thread _thread;
};

} // namespace

std::unique_ptr<OneShotTimer> make_one_shot_timer(const std::string& thread_name) {
    return std::make_unique<ThreadTimer>(thread_name);
}

} // namespace tessivo
