#pragma once

#include "platform/contracts/text_injector.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tessivo::platform {

// Delivers text exactly as given, choosing the way per text: typed with xdotool
// when every character is on the keyboard layout and the text is short enough
// that typing is the faster way, otherwise pasted through the selections with
// Shift+Insert. The selections' previous contents (every form their owners
// offered) are put back once the application has fetched the text. When typing
// stops part-way, the rest is pasted. Safe from any thread, including the GUI
// thread (the selections are served by their own thread); deliveries of
// overlapping calls follow one another whole.
class LinuxTextInjector : public TextInjector {
public:
    static constexpr std::chrono::seconds XDOTOOL_TIMEOUT{5};
    static constexpr std::chrono::milliseconds PASTE_DELAY_BEFORE{50};
    // How long the pasted text is served at most when the application does not fetch it.
    static constexpr std::chrono::milliseconds PASTE_FETCH_TIMEOUT{3000};
    // After the application fetched the text: how long it must ask for nothing more.
    static constexpr std::chrono::milliseconds PASTE_QUIET{150};
    // How long a delivery waits for keys still held (the hotkey's) to be released.
    static constexpr std::chrono::milliseconds KEY_RELEASE_WAIT{1000};
    // Texts longer than this are pasted: typing costs 0.1 to 3 ms a character
    // (measured into an xterm, a Qt and a GTK text field), a paste about 0.2 s
    // whatever the length.
    static constexpr size_t TYPE_MAX_CHARS = 120;

    LinuxTextInjector();
    InjectionResult inject(const std::string& text) override;

private:
    InjectionResult _deliver(const std::string& text);
    // Types the text; when typing failed, returns how many characters were sent
    // (nullopt: all of them) and describes the failure in `error`.
    std::optional<size_t> _type_with_xdotool(const std::string& program, const std::string& text, std::string& error);
    // Runs xdotool once on one line of text; false (with `error`) when it failed,
    // `interrupted` when it was stopped while it may still have been typing.
    bool _run_xdotool(const std::string& program, const std::string& text, std::string& error, bool& interrupted);
    InjectionResult _paste(const std::string& text);
};

// The full path of an executable `name` in the PATH directories, if there is one.
std::optional<std::string> find_executable(const std::string& name);

// Presses and releases Shift+Insert through the XTest extension, first letting
// go of any modifier key still held so it cannot change the keystroke.
void send_paste_keystroke();

} // namespace tessivo::platform
