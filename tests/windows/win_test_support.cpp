/*
 * Starts the helper program as a child process, drives its window and injects keyboard input.
 * TargetWindow launches the helper through its Helper member, waits until that process owns the
 * foreground window, and later closes it, waits for the exit and reads the record file, in that
 * order. The wait for the foreground goes through wait_until, which dispatches this thread's
 * messages between checks, so windows owned by the test thread stay responsive.
 */
#include "windows/win_test_support.h"

#include "core/logging.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessivo::test::win {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
// The tests read the debug lines too.
const bool debug_logging = [] {
    logging::set_level(spdlog::level::debug);
    return true;
}();

fs::path helper_program() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path() / "win_helper.exe";
}

// Quoting keeps a path with spaces in one argument and stops an empty argument from vanishing from
// the command line.
std::wstring quoted(const std::wstring& arg) {
    return L"\"" + arg + L"\"";
}

} // namespace

Helper::Helper(const std::vector<std::wstring>& args) {
    std::wstring command = quoted(helper_program().wstring());
    for (const std::wstring& arg : args) {
        command += L" " + quoted(arg);
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer;
    // with no application name it takes the program from the first quoted token.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &_info)) {
        throw std::runtime_error("cannot start win_helper.exe (error " + std::to_string(GetLastError()) + ")");
    }
}

Helper::~Helper() {
    if (_info.hProcess != nullptr) {
        // A zero time-out only asks whether the child still runs. TerminateProcess returns before
        // the process is gone, so the second wait gives it up to five seconds to end.
        if (WaitForSingleObject(_info.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(_info.hProcess, 9);
            WaitForSingleObject(_info.hProcess, 5000);
        }
        CloseHandle(_info.hProcess);
        CloseHandle(_info.hThread);
    }
}

std::optional<DWORD> Helper::wait(std::chrono::milliseconds timeout) {
    if (WaitForSingleObject(_info.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(_info.hProcess, &code);
    return code;
}

TargetWindow::TargetWindow(const std::wstring& window_class, const fs::path& record, const std::wstring& option)
    : _record(record), _helper({L"window", window_class, record.wstring(), option}) {
    const DWORD pid = _helper.process_id();
    HWND found = nullptr;
    // The result is not checked: without a match the next wait decides, as it goes by process id,
    // not by class.
    wait_until([&] { return (found = FindWindowW(window_class.c_str(), nullptr)) != nullptr; }, 10s);
    if (found != nullptr && GetForegroundWindow() != found) {
        SetForegroundWindow(found);
    }
    wait_until(
        [&] {
            HWND foreground = GetForegroundWindow();
            DWORD owner = 0;
            if (foreground != nullptr) {
                GetWindowThreadProcessId(foreground, &owner);
            }
            if (owner == pid) {
                _window = foreground;
                return true;
            }
            return false;
        },
        10s);
    if (_window == nullptr) {
        throw std::runtime_error("the target window did not come to the foreground");
    }
}

std::vector<std::string> TargetWindow::close_and_read() {
    // Posting returns at once. The helper writes its record while handling WM_CLOSE, before its
    // message loop ends, so the file is complete once the process has exited.
    PostMessageW(_window, WM_CLOSE, 0, 0);
    if (!_helper.wait(10s)) {
        throw std::runtime_error("the target window did not close");
    }
    std::vector<std::string> lines;
    std::istringstream in(read_text_file(_record));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The condition is tested before the deadline, so a zero time-out still checks once and a
// condition met during the last pump counts.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        pump_messages(10ms);
    }
    return true;
}

void pump_messages(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    MSG message;
    do {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        std::this_thread::sleep_for(2ms);
    } while (std::chrono::steady_clock::now() < deadline);
}

void send_keys(const std::vector<KeyEvent>& events) {
    for (const KeyEvent& e : events) {
        INPUT input{};
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = e.virtual_key;
        input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(e.virtual_key, MAPVK_VK_TO_VSC));
        input.ki.dwFlags = e.up ? KEYEVENTF_KEYUP : 0;
        SendInput(1, &input, sizeof input);
        std::this_thread::sleep_for(15ms);
    }
}

// A file that cannot be opened gives an empty string.
std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

} // namespace tessivo::test::win
