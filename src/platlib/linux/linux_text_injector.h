#pragma once

#include "platlib/text_injector.h"

#include <chrono>
#include <optional>
#include <string>

namespace tessivo::platform {

// Types text with xdotool when it is on PATH, otherwise (or when it fails) pastes
// it with Ctrl+Shift+V through the clipboard and then puts the previous clipboard
// text back. Safe from any thread, including the GUI thread: the clipboard is
// served by its own thread while this call waits.
class LinuxTextInjector : public TextInjector {
public:
    static constexpr std::chrono::seconds XDOTOOL_TIMEOUT{5};
    static constexpr std::chrono::milliseconds PASTE_DELAY_BEFORE{50};
    static constexpr std::chrono::milliseconds PASTE_DELAY_AFTER{100};

    LinuxTextInjector();
    void inject(const std::string& text) override;

private:
    void _type_with_xdotool(const std::string& program, const std::string& text);
    void _paste(const std::string& text);
};

// The full path of an executable `name` in the PATH directories, if there is one.
std::optional<std::string> find_executable(const std::string& name);

// Presses and releases Ctrl+Shift+V through the XTest extension.
void send_paste_keystroke();

} // namespace tessivo::platform
