/*
 * Runs a low-level keyboard hook on its own thread and lets a handler decide which key events are
 * kept from other applications. The system calls hook_procedure() on the thread that installed the
 * hook while it waits for messages, so _run() has to keep its loop going. A thread-local pointer
 * leads from that plain function back to the object's handler. Work given to post() travels as a
 * message to the same thread and so runs after the hook procedure has returned.
 */
#include "platform/windows/windows_keyboard_hook.h"

#include "core/errors.h"
#include "core/logging.h"
#include "core/named_thread.h"
#include "core/windows_text.h"

#include <windows.h>

#include <map>
#include <memory>
#include <vector>

namespace tessivo::platform::windows {

namespace {

// Its lParam carries a heap-allocated std::function that whoever takes the message out of the
// queue must delete.
constexpr UINT WM_RUN_POSTED = WM_APP + 1;

// A key that no layout assigns, pressed and released to keep a lone Alt or
// Windows key release from opening the menu bar or the Start menu after the
// key it was held with was taken.
constexpr WORD MASK_KEY = 0xE8;

// The handler of the hook that runs on this thread (one hook per thread).
thread_local KeyboardHook::Handler* current_handler = nullptr;

void send_mask_key() {
    INPUT inputs[2] = {};
    for (int i = 0; i < 2; ++i) {
        inputs[i].type = INPUT_KEYBOARD;
        inputs[i].ki.wVk = MASK_KEY;
        inputs[i].ki.dwFlags = i == 0 ? 0 : KEYEVENTF_KEYUP;
        // With the tag, hook_procedure() passes these two events on without asking the handler
        // about them.
        inputs[i].ki.dwExtraInfo = OWN_INPUT_TAG;
    }
    SendInput(2, inputs, sizeof(INPUT));
}

bool alt_or_windows_held() {
    return (GetAsyncKeyState(VK_MENU) & 0x8000) != 0 || (GetAsyncKeyState(VK_LWIN) & 0x8000) != 0 ||
           (GetAsyncKeyState(VK_RWIN) & 0x8000) != 0;
}

LRESULT CALLBACK hook_procedure(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION && current_handler != nullptr) {
        const auto* event = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data);
        if (event->dwExtraInfo != OWN_INPUT_TAG) {
            // Keys pressed while Alt is held arrive as WM_SYSKEYDOWN; testing WM_KEYDOWN alone
            // would report those presses as releases.
            const bool down = message == WM_KEYDOWN || message == WM_SYSKEYDOWN;
            bool take = false;
            try {
                // An exception must not travel into the system code that called this procedure.
                // After one, take is still false and the event goes on to the other applications.
                take = (*current_handler)(key_from_virtual_key(event->vkCode), down);
            } catch (const std::exception& e) {
                logging::log_exception(*logging::get("tessivo.platform"), spdlog::level::err, e,
                                       std::string("Key listener handler failed: ") + e.what());
            }
            if (take) {
                if (down && alt_or_windows_held()) {
                    send_mask_key();
                }
                // A nonzero result without a call to CallNextHookEx is what keeps the event from
                // the rest of the system.
                return 1;
            }
        }
    }
    return CallNextHookEx(nullptr, code, message, data);
}

} // namespace

Key key_from_virtual_key(unsigned virtual_key) {
    static const std::map<unsigned, std::string> names = {
        {VK_LCONTROL, "ctrl_l"}, {VK_RCONTROL, "ctrl_r"}, {VK_CONTROL, "ctrl"},      {VK_LSHIFT, "shift_l"},
        {VK_RSHIFT, "shift_r"},  {VK_SHIFT, "shift"},     {VK_LMENU, "alt_l"},       {VK_RMENU, "alt_r"},
        {VK_MENU, "alt"},        {VK_LWIN, "cmd"},        {VK_RWIN, "cmd"},          {VK_SPACE, "space"},
        {VK_RETURN, "enter"},    {VK_TAB, "tab"},         {VK_BACK, "backspace"},    {VK_DELETE, "delete"},
        {VK_ESCAPE, "escape"},   {VK_UP, "up"},           {VK_DOWN, "down"},         {VK_LEFT, "left"},
        {VK_RIGHT, "right"},     {VK_INSERT, "insert"},   {VK_HOME, "home"},         {VK_END, "end"},
        {VK_PRIOR, "page_up"},   {VK_NEXT, "page_down"},  {VK_CAPITAL, "caps_lock"}, {VK_APPS, "menu"},
    };
    if (auto it = names.find(virtual_key); it != names.end()) {
        return Key::named_key(it->second);
    }
    if (virtual_key >= VK_F1 && virtual_key <= VK_F24) {
        // F5 lies four after VK_F1, so 4 + 1 gives "f5".
        return Key::named_key("f" + std::to_string(virtual_key - VK_F1 + 1));
    }
    // The layout belongs to a thread, and the one the user types with is that of the foreground
    // window, not of this hook's thread. With no foreground window, 0 selects the calling thread's
    // layout.
    HWND foreground = GetForegroundWindow();
    HKL layout = GetKeyboardLayout(foreground != nullptr ? GetWindowThreadProcessId(foreground, nullptr) : 0);
    // The low word is the character; the top bit marks a dead key.
    const UINT mapped = MapVirtualKeyExW(virtual_key, MAPVK_VK_TO_CHAR, layout) & 0x7FFFFFFF;
    wchar_t character[2] = {static_cast<wchar_t>(mapped & 0xFFFF), L'\0'};
    // A key without a character maps to 0 and fails this test, as control characters and DEL do.
    // Virtual key 173, when it types nothing, therefore ends up as "vk_173".
    if (character[0] >= 0x20 && character[0] != 0x7F) {
        // The mapping gives letters in upper case. CharLowerW changes the string in place and
        // relies on the terminator behind the character.
        CharLowerW(character);
        return Key::character(tessivo::windows::narrow(std::wstring_view(character, 1)));
    }
    return Key::named_key("vk_" + std::to_string(virtual_key));
}

KeyboardHook::KeyboardHook(std::string thread_name, Handler handler)
    : _thread_name(std::move(thread_name)), _handler(std::move(handler)) {}

KeyboardHook::~KeyboardHook() {
    stop();
}

void KeyboardHook::start() {
    _thread = named_thread(_thread_name, [this] { _run(); });
    std::unique_lock lock(_mutex);
    // Once this wait is over _thread_id is set as well, which stop() and post() need. On failure
    // the thread is joined before the throw, so a later stop() or the destructor finds nothing
    // left to end.
    _ready_cv.wait(lock, [this] { return _ready; });
    if (!_failure.empty()) {
        lock.unlock();
        _thread.join();
        throw Error(_failure);
    }
}

void KeyboardHook::stop() {
    // Covers a hook that was never started, failed to start or is already stopped. Must not be
    // called from the handler or a posted job, as the thread would then join itself.
    if (!_thread.joinable()) {
        return;
    }
    PostThreadMessageW(_thread_id, WM_QUIT, 0, 0);
    _thread.join();
}

void KeyboardHook::post(std::function<void()> work) {
    auto* job = new std::function<void()>(std::move(work));
    // A successful post passes ownership of the job to the message; a refused one leaves it here,
    // and the work is dropped without notice.
    if (!PostThreadMessageW(_thread_id, WM_RUN_POSTED, 0, reinterpret_cast<LPARAM>(job))) {
        delete job;
    }
}

void KeyboardHook::_run() {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE); // the thread's message queue exists from here on
    current_handler = &_handler;
    // Thread id 0 makes the hook see the keys of all threads on the desktop. current_handler is
    // set first, so the first event already finds its handler.
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, hook_procedure, GetModuleHandleW(nullptr), 0);
    {
        std::lock_guard lock(_mutex);
        _thread_id = GetCurrentThreadId();
        if (hook == nullptr) {
            _failure = "cannot install the keyboard hook: " + tessivo::windows::last_error_text();
        }
        _ready = true;
    }
    _ready_cv.notify_all();
    if (hook == nullptr) {
        return;
    }
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_RUN_POSTED) {
            // Takes the job over from the message, so it is freed even when it throws.
            std::unique_ptr<std::function<void()>> job(reinterpret_cast<std::function<void()>*>(message.lParam));
            try {
                (*job)();
            } catch (const std::exception& e) {
                logging::log_exception(*logging::get("tessivo.platform"), spdlog::level::err, e,
                                       std::string("Hotkey callback failed: ") + e.what());
            }
        }
    }
    UnhookWindowsHookEx(hook);
    // Jobs posted after the loop ended are dropped with the queue; free them.
    while (PeekMessageW(&message, nullptr, WM_RUN_POSTED, WM_RUN_POSTED, PM_REMOVE)) {
        delete reinterpret_cast<std::function<void()>*>(message.lParam);
    }
    current_handler = nullptr;
}

} // namespace tessivo::platform::windows
