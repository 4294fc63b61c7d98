#pragma once

#include <functional>
#include <string>
#include <thread>

namespace tessivo {

// Starts a detached background thread called `name` (visible in debuggers and
// `top -H`; Linux keeps the first 15 bytes). A failure escaping `body` is
// logged at ERROR under "tessivo.thread" with its trace and ends only that
// thread. Use for every worker so no exception can terminate the process.
void start_named_thread(const std::string& name, std::function<void()> body);

// The same, but joinable: the caller owns the returned thread.
std::thread named_thread(const std::string& name, std::function<void()> body);

// Names the calling thread.
void set_current_thread_name(const std::string& name);

} // namespace tessivo
