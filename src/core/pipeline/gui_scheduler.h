#pragma once

#include <chrono>
#include <functional>

namespace tessivo::pipeline {

// Runs work later on the GUI thread. The GUI layer implements it with a
// toolkit timer; tests implement it with a plain loop.
class GuiScheduler {
public:
    virtual ~GuiScheduler() = default;
    virtual void schedule(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

} // namespace tessivo::pipeline
