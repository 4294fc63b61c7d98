#pragma once

#include "platform/contracts/hotkey_listener.h"
#include "platform/contracts/text_injector.h"
#include "platform/contracts/window_manager.h"

#include <memory>
#include <string>
#include <string_view>

namespace tessivo::platform {

// The running system: "win32", "darwin", or "linux" for every other system.
constexpr std::string_view platform_identifier() {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

// The running system's classes, each call a new object. Only this system's
// classes are part of the build.
std::unique_ptr<WindowManager> get_window_manager();
std::unique_ptr<TextInjector> get_text_injector();
std::unique_ptr<HotkeyListener> get_hotkey_listener(const std::string& mode = MODE_TOGGLE);

// Just before the process ends: hands what the platform layer still serves to
// other applications (clipboard contents) to the system where it can. Any thread.
void before_exit();

} // namespace tessivo::platform
