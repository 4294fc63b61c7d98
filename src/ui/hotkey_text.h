#pragma once

#include "core/choices.h"

#include <string>

namespace tessivo::ui {

// A hotkey as people write it: "ctrl+shift+space" → "Ctrl+Shift+Space".
std::string hotkey_display(const std::string& hotkey);

// How to dictate with the hotkey in a mode: "Press Ctrl+Shift+Space and say
// something" (toggle) or "Hold Ctrl+Shift+Space and say something"
// (push-to-talk).
std::string dictate_instruction(const std::string& hotkey, HotkeyMode mode);

// The second half: how the recording ends in that mode.
std::string dictate_ending(HotkeyMode mode);

// The collapsed card's hint until the first dictation: "Press Ctrl+Shift+Space to dictate".
std::string first_use_hint(const std::string& hotkey, HotkeyMode mode);

} // namespace tessivo::ui
