#include "platform/windows/windows_window_drag.h"

#include "core/errors.h"
#include "core/named_thread.h"
#include "core/windows_text.h"

#include <windows.h>

#include <chrono>

namespace tessivo::platform::windows {

NativeDrag::~NativeDrag() {
    stop();
}

void NativeDrag::start(NativeWindow window, int pointer_x, int pointer_y) {
    stop();
    RECT rect;
    if (!GetWindowRect(window, &rect)) {
        throw Error("GetWindowRect failed: " + tessivo::windows::last_error_text());
    }
    const int dx = pointer_x - rect.left;
    const int dy = pointer_y - rect.top;
    _active = true;
    _loop = named_thread("window-drag", [this, window, dx, dy] {
        while (_active) {
            POINT cursor;
            // Posted, not sent: a move sent to the window's thread waits until
            // that thread reads its messages, and the release joins this loop
            // from that thread, which would then wait for ever.
            if (GetCursorPos(&cursor)) {
                SetWindowPos(window, nullptr, cursor.x - dx, cursor.y - dy, 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_ASYNCWINDOWPOS);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(POLL_PERIOD_MS));
        }
    });
}

void NativeDrag::start(NativeWindow window) {
    POINT cursor;
    if (!GetCursorPos(&cursor)) {
        throw Error("GetCursorPos failed: " + tessivo::windows::last_error_text());
    }
    start(window, cursor.x, cursor.y);
}

void NativeDrag::stop() {
    _active = false;
    if (_loop.joinable()) {
        _loop.join();
    }
}

} // namespace tessivo::platform::windows
