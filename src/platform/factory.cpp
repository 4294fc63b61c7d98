#include "platform/factory.h"

#if defined(_WIN32) || defined(__APPLE__)
#error "This source tree has platform classes for Linux (X11) only"
#endif

#include "platform/linux/linux_hotkey_listener.h"
#include "platform/linux/linux_text_injector.h"
#include "platform/linux/linux_window_manager.h"
#include "platform/linux/x11_clipboard.h"

namespace tessivo::platform {

std::unique_ptr<WindowManager> get_window_manager() {
    return std::make_unique<LinuxWindowManager>();
}

std::unique_ptr<TextInjector> get_text_injector() {
    return std::make_unique<LinuxTextInjector>();
}

std::unique_ptr<HotkeyListener> get_hotkey_listener(const std::string& mode) {
    return std::make_unique<LinuxHotkeyListener>(mode);
}

void before_exit() {
    if (auto* clipboard = x11::X11Clipboard::existing())
        clipboard->hand_over_to_manager(std::chrono::seconds(2));
}

} // namespace tessivo::platform
