#pragma once

#include "platform/contracts/text_injector.h"

#include <chrono>
#include <string>
#include <vector>

namespace tessivo::platform {

// The class name of the foreground window (at most 256 UTF-16 units), "" when
// there is none.
std::string get_foreground_class();

// The text as the WM_CHAR messages the classic console receives: one per
// UTF-16 unit, a character above U+FFFF as its surrogate pair.
std::vector<unsigned> console_char_messages(const std::string& text);

// Text injection on Windows, chosen by the class of the foreground window: the
// classic console ("ConsoleWindowClass") gets the text as posted WM_CHAR
// messages; every other window gets it through the clipboard with the paste
// keystroke of its kind (mintty Shift+Insert, Windows Terminal Ctrl+Shift+V,
// everything else Ctrl+V). The clipboard method serves the text until the
// target has read it (or PASTE_TIMEOUT has passed, which the result reports
// as not delivered) and then puts back every format the clipboard held
// before. Any thread; blocks while it works.
class WindowsTextInjector : public TextInjector {
public:
    static constexpr std::chrono::milliseconds PASTE_TIMEOUT{3000};

    InjectionResult inject(const std::string& text) override;
};

} // namespace tessivo::platform
