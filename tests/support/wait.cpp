/*
 * Blocks the calling thread, re-running the check against a steady-clock deadline.
 */
#include "support/wait.h"

#include <thread>

namespace tessivo::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Tested only after the condition fails, so even a zero timeout checks it once.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace tessivo::test
