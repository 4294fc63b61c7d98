// A second Windows program for the tests, so that what they check crosses a
// process boundary as it does for real users:
//
//   win_helper window <class> <record-file> [edit]
//       A visible top-level window of the given class that takes the
//       foreground and records what reaches it: every key message, every
//       WM_CHAR, and what it pastes from the clipboard on its class's paste
//       keystroke (mintty: Shift+Insert, Windows Terminal: Ctrl+Shift+V). With
//       "edit" the window holds a standard edit control, which pastes on
//       Ctrl+V itself; with "slow" it reads the clipboard 700 ms late. The
//       record is written when the window is closed.
//   win_helper hold <file> <milliseconds>
//       Holds the file open (read and write sharing, no delete sharing) for
//       the given time; creates <file>.held once it has it open.
#include "support/wide_text.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using tessivo::test::hex;
using tessivo::test::utf8;

std::wstring g_record_path;
std::wstring g_class;
std::vector<std::string> g_record;
HWND g_edit = nullptr;
bool g_slow = false;

void record(const std::string& line) {
    g_record.push_back(line);
}

void record_key(const char* what, WPARAM vk) {
    char line[64];
    std::snprintf(line, sizeof line, "%s %u", what, static_cast<unsigned>(vk));
    record(line);
}

void paste_from_clipboard() {
    if (g_slow) {
        Sleep(700); // a busy application that gets to the clipboard late
    }
    for (int i = 0; i < 200 && !OpenClipboard(nullptr); ++i) {
        Sleep(5);
    }
    std::wstring text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
            text.assign(p, wcsnlen(p, GlobalSize(data) / sizeof(wchar_t)));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    record("paste " + hex(utf8(text)));
}

void write_record() {
    if (g_edit != nullptr) {
        const int n = GetWindowTextLengthW(g_edit);
        std::wstring text(static_cast<size_t>(n) + 1, L'\0');
        GetWindowTextW(g_edit, text.data(), n + 1);
        text.resize(static_cast<size_t>(n));
        record("edit " + hex(utf8(text)));
    }
    std::ofstream out(std::filesystem::path(g_record_path), std::ios::binary);
    for (const std::string& line : g_record) {
        out << line << '\n';
    }
}

bool held(int vk) {
    return (GetKeyState(vk) & 0x8000) != 0;
}

// Keys reach the window itself or, with "edit", the edit control (subclassed).
bool on_key(UINT message, WPARAM wparam) {
    switch (message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        record_key("down", wparam);
        if (g_class == L"mintty" && wparam == VK_INSERT && held(VK_SHIFT)) {
            paste_from_clipboard();
        }
        if (g_class == L"CASCADIA_HOSTING_WINDOW_CLASS" && wparam == 'V' && held(VK_CONTROL) && held(VK_SHIFT)) {
            paste_from_clipboard();
        }
        return true;
    case WM_KEYUP:
    case WM_SYSKEYUP:
        record_key("up", wparam);
        return true;
    case WM_CHAR: {
        char line[32];
        std::snprintf(line, sizeof line, "char %04x", static_cast<unsigned>(wparam));
        record(line);
        return true;
    }
    default:
        return false;
    }
}

WNDPROC g_edit_procedure = nullptr;

LRESULT CALLBACK edit_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_KEYDOWN || message == WM_KEYUP || message == WM_SYSKEYDOWN || message == WM_SYSKEYUP) {
        on_key(message, wparam);
    }
    return CallWindowProcW(g_edit_procedure, window, message, wparam, lparam);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CLOSE) {
        write_record();
        DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    if (message == WM_SETFOCUS && g_edit != nullptr) {
        SetFocus(g_edit);
        return 0;
    }
    if (g_edit == nullptr && on_key(message, wparam)) {
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

int run_window(const std::wstring& window_class, const std::wstring& record_path, bool with_edit) {
    g_class = window_class;
    g_record_path = record_path;
    WNDCLASSW wc{};
    wc.lpfnWndProc = window_procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = window_class.c_str();
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    if (RegisterClassW(&wc) == 0) {
        return 3;
    }
    HWND window = CreateWindowExW(0, window_class.c_str(), L"target", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400,
                                  200, nullptr, nullptr, wc.hInstance, nullptr);
    if (window == nullptr) {
        return 4;
    }
    if (with_edit) {
        g_edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0, 0, 380, 160,
                                 window, nullptr, wc.hInstance, nullptr);
        SendMessageW(g_edit, EM_SETLIMITTEXT, 0, 0);
        g_edit_procedure = reinterpret_cast<WNDPROC>(
            SetWindowLongPtrW(g_edit, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(edit_procedure)));
    }
    SetForegroundWindow(window);
    SetFocus(with_edit ? g_edit : window);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

int hold(const std::wstring& path, int milliseconds) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return 5;
    }
    std::ofstream(std::filesystem::path(path + L".held")).put('1');
    Sleep(static_cast<DWORD>(milliseconds));
    CloseHandle(file);
    return 0;
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"window" && argc >= 4) {
        g_slow = argc >= 5 && std::wstring(argv[4]) == L"slow";
        return run_window(argv[2], argv[3], argc >= 5 && std::wstring(argv[4]) == L"edit");
    }
    if (mode == L"hold" && argc >= 4) {
        return hold(argv[2], _wtoi(argv[3]));
    }
    std::fprintf(stderr, "usage: win_helper window <class> <record> [edit] | hold <file> <ms>\n");
    return 2;
}
