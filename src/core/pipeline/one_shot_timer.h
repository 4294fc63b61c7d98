#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tessivo::pipeline {

// Runs `fn` once on a fresh detached thread after `delay`. There is no
// cancelling: a callback that may fire late checks for itself whether it
// still has something to do.
void start_one_shot_timer(const std::string& name, std::chrono::milliseconds delay, std::function<void()> fn);

} // namespace tessivo::pipeline
