/*
 * Delivers text to the foreground window in a way chosen by its window class: a classic console
 * gets the characters posted as messages, other windows get a clipboard paste. PasteSession saves
 * the clipboard, promises the text without supplying it, sends the paste keystroke and pumps
 * messages until the system asks for the text, which shows that someone is reading it. After that
 * the saved contents are put back, also when the paste failed or timed out. The hidden window
 * belongs to the session's thread, so the whole exchange has to stay there.
 */
#include "platform/windows/windows_text_injector.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/quote.h"
#include "core/windows_text.h"
#include "platform/delivery_problems.h"
#include "platform/windows/windows_clipboard.h"
#include "platform/windows/windows_keyboard_hook.h"

#include <windows.h>

#include <cstring>
#include <thread>

namespace tessivo::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* CONSOLE_CLASS = "ConsoleWindowClass";
constexpr const char* MINTTY_CLASS = "mintty";
constexpr const char* TERMINAL_CLASS = "CASCADIA_HOSTING_WINDOW_CLASS";

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.platform");
}

struct KeyStroke {
    WORD virtual_key;
    bool up;
};

std::vector<KeyStroke> paste_keystroke(const std::string& window_class) {
    // Looks up the key that types "v" in the current layout, which need not be the one marked V on
    // a US keyboard. On a US layout the low byte is 0x56; when no key types it, the code of V is
    // used.
    const SHORT scan = VkKeyScanW(L'v');
    const WORD v = (scan == -1) ? WORD('V') : WORD(scan & 0xFF);
    if (window_class == MINTTY_CLASS) {
        return {{VK_SHIFT, false}, {VK_INSERT, false}, {VK_INSERT, true}, {VK_SHIFT, true}};
    }
    if (window_class == TERMINAL_CLASS) {
        // Keys are released in the reverse order of their presses, so the modifiers are still down
        // while V goes down and up, and none stays held afterwards.
        return {{VK_CONTROL, false}, {VK_SHIFT, false}, {v, false}, {v, true}, {VK_SHIFT, true}, {VK_CONTROL, true}};
    }
    return {{VK_CONTROL, false}, {v, false}, {v, true}, {VK_CONTROL, true}};
}

void send_keys(const std::vector<KeyStroke>& keys) {
    std::vector<INPUT> inputs(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wVk = keys[i].virtual_key;
        inputs[i].ki.wScan = static_cast<WORD>(MapVirtualKeyW(keys[i].virtual_key, MAPVK_VK_TO_VSC));
        // Insert shares its scan code with the 0 of the number pad; the extended flag tells the
        // two apart.
        const bool extended = keys[i].virtual_key == VK_INSERT;
        inputs[i].ki.dwFlags = (keys[i].up ? KEYEVENTF_KEYUP : 0) | (extended ? KEYEVENTF_EXTENDEDKEY : 0);
        // Makes the program's own keyboard hooks ignore the keystroke, so a paste cannot set off a
        // hotkey.
        inputs[i].ki.dwExtraInfo = windows::OWN_INPUT_TAG;
    }
    // One call for the whole sequence keeps the user's own keys from landing between the modifier
    // and V. A smaller count than asked for means that part of it was blocked.
    if (SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT)) != inputs.size()) {
        throw Error("the paste keystroke was not sent: " + tessivo::windows::last_error_text());
    }
}

// One clipboard paste: runs on a thread of its own, whose hidden window owns
// the clipboard while the text is offered and renders it when the target asks.
class PasteSession {
public:
    PasteSession(std::wstring text, std::vector<KeyStroke> keys, DWORD target_process)
        : _text(std::move(text)), _keys(std::move(keys)), _target_process(target_process) {}

    InjectionResult run() {
        // The class is registered once for the process, on first use; later sessions reuse the
        // atom.
        static const ATOM window_class = [] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = &PasteSession::window_procedure;
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = L"TessivoPasteOwner";
            return RegisterClassW(&wc);
        }();
        // A message-only window is never shown, but it can own the clipboard and receive the
        // requests to render. Those arrive on the thread that created it, which is this one.
        _window = CreateWindowExW(0, MAKEINTATOM(window_class), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
        if (_window == nullptr) {
            log()->warn("Text injection failed: {}", "no clipboard window: " + tessivo::windows::last_error_text());
            return {DeliveryPath::none, false, PROBLEM_PASTE_FAILED};
        }
        // Has to be set before the text is offered, since window_procedure() finds the session
        // through it. Messages sent during creation still see null and get the default handling.
        SetWindowLongPtrW(_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        if (!windows::open_clipboard(_window, 1s)) {
            log()->warn("Text injection failed: {}", "the clipboard is held by another program");
            DestroyWindow(_window);
            return {DeliveryPath::none, false, PROBLEM_PASTE_FAILED};
        }
        // Taken while the clipboard is open and before _offer_text() empties it; afterwards the
        // earlier contents would be gone.
        windows::ClipboardSnapshot previous = windows::ClipboardSnapshot::take();
        InjectionResult result{DeliveryPath::pasted, true, ""};
        try {
            _offer_text();
            // Sent only after _offer_text() has closed the clipboard, because the target could not
            // open it for reading otherwise.
            send_keys(_keys);
            if (!_serve_until_read()) {
                result = {DeliveryPath::pasted, false, PROBLEM_PASTE_IGNORED};
            }
        } catch (const std::exception& e) {
            CloseClipboard(); // harmless when it is not open
            log()->warn("Text injection failed: {}", e.what());
            result = {DeliveryPath::none, false, PROBLEM_PASTE_FAILED};
        }
        // Put back what the clipboard held; a failure here is ignored.
        if (windows::open_clipboard(_window, 2s)) {
            EmptyClipboard();
            previous.restore();
            CloseClipboard();
        }
        // From here on window_procedure() finds no session, so a request to render the remaining
        // formats, sent while the window is destroyed, no longer puts the text on the clipboard.
        SetWindowLongPtrW(_window, GWLP_USERDATA, 0);
        DestroyWindow(_window);
        return result;
    }

private:
    // The clipboard is open: offer the text without rendering it yet, marked
    // so clipboard history and monitors leave it alone.
    void _offer_text() {
        // Besides clearing the contents this makes our window the clipboard's owner, the one that
        // is asked to render the promised text.
        if (!EmptyClipboard()) {
            throw Error("cannot empty the clipboard: " + tessivo::windows::last_error_text());
        }
        SetClipboardData(CF_UNICODETEXT, nullptr); // rendered on request (WM_RENDERFORMAT)
        const DWORD zero = 0;
        // The two "Can" formats hold a number in which 0 means no; the first format works by being
        // present. A marker that cannot be set is skipped, and the text is offered all the same.
        for (const wchar_t* name : {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory",
                                    L"CanUploadToCloudClipboard"}) {
            if (UINT format = RegisterClipboardFormatW(name)) {
                HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, sizeof zero);
                if (data != nullptr) {
                    if (void* p = GlobalLock(data)) {
                        std::memcpy(p, &zero, sizeof zero);
                        GlobalUnlock(data);
                    }
                    if (SetClipboardData(format, data) == nullptr) {
                        GlobalFree(data);
                    }
                }
            }
        }
        if (!CloseClipboard()) {
            throw Error("cannot close the clipboard: " + tessivo::windows::last_error_text());
        }
    }

    // Pumps this thread's messages until the target has fetched the text;
    // false after the time-out.
    bool _serve_until_read() {
        const auto deadline = Clock::now() + WindowsTextInjector::PASTE_TIMEOUT;
        MSG message;
        while (!_read_by_target) {
            // Worked out anew on each pass, so unrelated messages cannot stretch the time-out: one
            // that arrives after 300 ms leaves 300 ms less for the next wait. A rest below one
            // millisecond is cut to 0 and counts as expired.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left <= 0ms) {
                log()->warn("Text injection: the application did not read the clipboard within {} ms",
                            WindowsTextInjector::PASTE_TIMEOUT.count());
                return false;
            }
            // With no handles to wait for, this sleeps until a message arrives or the time is up.
            // WM_RENDERFORMAT is sent rather than posted, so it reaches window_procedure() inside
            // PeekMessageW, not through DispatchMessageW.
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), QS_ALLINPUT);
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        return true;
    }

    void _render() {
        // While a request is being answered, the window that has the clipboard open is the one
        // reading it; its process tells the target from other readers.
        HWND reader = GetOpenClipboardWindow();
        DWORD reader_process = 0;
        if (reader != nullptr) {
            GetWindowThreadProcessId(reader, &reader_process);
        }
        // The terminator is part of the format: "hi" takes (2 + 1) * 2 = 6 bytes.
        const size_t bytes = (_text.size() + 1) * sizeof(wchar_t);
        HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, bytes);
        if (data != nullptr) {
            if (void* p = GlobalLock(data)) {
                std::memcpy(p, _text.c_str(), bytes);
                GlobalUnlock(data);
            }
            // For WM_RENDERFORMAT the reader already holds the clipboard open, so it must not be
            // opened here. An accepted block belongs to the system; a refused one is freed.
            if (SetClipboardData(CF_UNICODETEXT, data) == nullptr) {
                GlobalFree(data);
            }
        }
        // A reader that opened the clipboard without a window cannot be told
        // apart; it is taken for the target.
        if (reader == nullptr || reader_process == _target_process) {
            _read_by_target = true;
        } else {
            log()->debug("inject: clipboard read by process {} before the target", reader_process);
        }
    }

    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        auto* self = reinterpret_cast<PasteSession*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr) {
            if (message == WM_RENDERFORMAT && wparam == CF_UNICODETEXT) {
                self->_render();
                return 0;
            }
            if (message == WM_RENDERALLFORMATS) {
                // Unlike WM_RENDERFORMAT, this message comes with the clipboard closed, so it is
                // opened here. The owner is checked afterwards because another program may have
                // taken the clipboard over in the meantime.
                if (OpenClipboard(window)) {
                    if (GetClipboardOwner() == window) {
                        self->_render();
                    }
                    CloseClipboard();
                }
                return 0;
            }
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }

    std::wstring _text;
    std::vector<KeyStroke> _keys;
    DWORD _target_process;
    HWND _window = nullptr;
    bool _read_by_target = false;
};

} // namespace

std::string get_foreground_class() {
    HWND foreground = GetForegroundWindow();
    if (foreground == nullptr) {
        // An empty class name matches none of the special cases, so inject() then goes on with an
        // ordinary Ctrl+V paste.
        return {};
    }
    wchar_t name[256] = {};
    const int n = GetClassNameW(foreground, name, 256);
    return n > 0 ? tessivo::windows::narrow(std::wstring_view(name, static_cast<size_t>(n))) : std::string();
}

std::vector<unsigned> console_char_messages(const std::string& text) {
    std::vector<unsigned> out;
    // Works in UTF-16 units, not characters: U+1F600 becomes the two values 0xD83D and 0xDE00,
    // posted one after the other.
    for (wchar_t unit : tessivo::windows::widen(text)) {
        out.push_back(static_cast<unsigned>(unit));
    }
    return out;
}

InjectionResult WindowsTextInjector::inject(const std::string& text) {
    // Returns before the clipboard or any window is touched.
    if (text.empty()) {
        return {};
    }
    const std::string window_class = get_foreground_class();
    const bool cascadia = window_class == TERMINAL_CLASS;
    const bool mintty = window_class == MINTTY_CLASS;
    const bool conhost = window_class == CONSOLE_CLASS;
    log()->debug("inject: foreground class={} cascadia={} mintty={} conhost={}", quote(window_class), cascadia, mintty,
                 conhost);
    if (conhost) {
        HWND console = GetForegroundWindow();
        for (unsigned unit : console_char_messages(text)) {
            // The last argument is WM_CHAR's repeat count, so each unit is entered once.
            PostMessageW(console, WM_CHAR, unit, 1);
        }
        return {DeliveryPath::typed, true, ""};
    }
    DWORD target_process = 0;
    // Noted before the paste starts, so that _render() can compare the reading process with it.
    GetWindowThreadProcessId(GetForegroundWindow(), &target_process);
    // The clipboard work runs on a thread of its own, so a caller on a GUI
    // thread has none of its windows' messages dispatched in between.
    PasteSession session(tessivo::windows::widen(text), paste_keystroke(window_class), target_process);
    InjectionResult result;
    std::thread paste = named_thread("clipboard-paste", [&session, &result] { result = session.run(); });
    // The thread works on session and result by reference, so it must end before this function
    // returns; the join also makes its result visible here. The caller is blocked for the whole
    // paste.
    paste.join();
    return result;
}

} // namespace tessivo::platform
