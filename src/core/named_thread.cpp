/*
 * Starts worker threads that carry a name and let no exception escape from their body. The closure
 * handed to the thread names itself first, because macOS can name only the calling thread, and
 * then runs the body inside handlers that log a failure. The detached form is the joinable one let
 * go.
 */
#include "core/named_thread.h"

#include "core/logging.h"

#if defined(_WIN32)
#include "core/windows_text.h"

#include <windows.h>
#else
#include <pthread.h>
#endif

namespace tessivo {

void set_current_thread_name(const std::string& name) {
#if defined(_WIN32)
    // Looked up at run time: older Windows versions and SDKs do not have it.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description != nullptr) {
        set_description(GetCurrentThread(), windows::widen(name).c_str());
    }
#elif defined(__APPLE__)
    pthread_setname_np(name.substr(0, 63).c_str());
#elif defined(__linux__)
    // Linux takes at most 16 bytes including the closing zero and rejects a longer name outright,
    // so without the cut the thread would keep its old name.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#else
    (void)name;
#endif
}

std::thread named_thread(const std::string& name, std::function<void()> body) {
    return std::thread([name, body = std::move(body)] {
        set_current_thread_name(name);
        try {
            body();
        } catch (const std::exception& e) {
            logging::log_exception(*logging::get("tessivo.thread"), spdlog::level::err, e,
                                   "Unhandled failure in thread " + name + ": " + e.what());
        } catch (...) {
            logging::get("tessivo.thread")->error("Unhandled failure in thread {}", name);
        }
    });
}

void start_named_thread(const std::string& name, std::function<void()> body) {
    named_thread(name, std::move(body)).detach();
}

} // namespace tessivo
