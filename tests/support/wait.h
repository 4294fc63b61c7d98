#pragma once

#include <chrono>
#include <functional>

namespace tessivo::test {

// Polls `condition` every 10 ms until it holds (true) or `timeout` passes (false).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

} // namespace tessivo::test
