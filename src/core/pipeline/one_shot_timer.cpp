/*
 * Starts a named thread that owns the function, sleeps for the delay and then calls it.
 */
#include "core/pipeline/one_shot_timer.h"

#include "core/named_thread.h"

#include <thread>

namespace tessivo::pipeline {

void start_one_shot_timer(const std::string& name, std::chrono::milliseconds delay, std::function<void()> fn) {
    start_named_thread(name, [delay, fn = std::move(fn)] {
        std::this_thread::sleep_for(delay);
        fn();
    });
}

} // namespace tessivo::pipeline
