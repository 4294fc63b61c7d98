#pragma once

#include "platform/contracts/hotkey_listener.h"
#include "platform/contracts/text_injector.h"
#include "platform/contracts/window_manager.h"

#include <memory>
#include <string>

namespace tessivo::platform {

// The running system's classes, each call a new object. Only this system's
// classes are part of the build.
std::unique_ptr<WindowManager> make_window_manager();
std::unique_ptr<TextInjector> make_text_injector();
std::unique_ptr<HotkeyListener> make_hotkey_listener(HotkeyMode mode = HotkeyMode::toggle);

// Just before the process ends: hands what the platform layer still serves to
// other applications (clipboard contents) to the system where it can. Any thread.
void before_exit();

} // namespace tessivo::platform
