#pragma once

// Helpers of the Windows tests (run under Wine by the windows-cross build).

#include "support/temp_home.h"
#include "support/wide_text.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessivo::test::win {

// The test helper program (win_helper.exe, next to the test program) as a
// child process; killed at destruction when it still runs.
class Helper {
public:
    explicit Helper(const std::vector<std::wstring>& args);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Waits for the end; the exit code, or nullopt after the time-out.
    std::optional<DWORD> wait(std::chrono::milliseconds timeout);
    DWORD process_id() const { return _info.dwProcessId; }

private:
    PROCESS_INFORMATION _info{};
};

// A target window of the helper: started, found and in the foreground.
class TargetWindow {
public:
    // `option`: "" , "edit" or "slow" (see win_helper.cpp).
    TargetWindow(const std::wstring& window_class, const std::filesystem::path& record,
                 const std::wstring& option = L"");
    HWND handle() const { return _window; }
    // Closes the window and returns its record, one line per event.
    std::vector<std::string> close_and_read();

private:
    std::filesystem::path _record;
    Helper _helper;
    HWND _window = nullptr;
};

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
// Dispatches this thread's messages for the given time.
void pump_messages(std::chrono::milliseconds duration);

struct KeyEvent {
    WORD virtual_key;
    bool up;
};
// Synthesizes the events with SendInput, as a user's keyboard would deliver them.
void send_keys(const std::vector<KeyEvent>& events);

std::string read_text_file(const std::filesystem::path& path);

} // namespace tessivo::test::win
