#pragma once

#include "platform/windows/windows_window_hints.h"

#include <atomic>
#include <thread>

namespace tessivo::platform::windows {

// Moves a window with the mouse pointer while a button is held on its title
// bar, from a loop that polls the cursor every POLL_PERIOD (pointer-motion
// events stop when the pointer leaves the window faster than it moves).
// start and stop on the window's thread; the loop only reads the cursor and
// posts the window its moves (SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE |
// SWP_ASYNCWINDOWPOS), which that thread carries out as it reads its messages.
class NativeDrag {
public:
    static constexpr int POLL_PERIOD_MS = 8;

    NativeDrag() = default;
    ~NativeDrag();
    NativeDrag(const NativeDrag&) = delete;
    NativeDrag& operator=(const NativeDrag&) = delete;

    // The press: keeps the pointer's offset from the window's top-left corner
    // and starts the loop. Throws tessivo::Error when the window's rectangle
    // cannot be read (the caller then drags by pointer-motion events).
    void start(NativeWindow window, int pointer_x, int pointer_y);
    // The same with the cursor's position now (physical pixels, as the window
    // rectangle is: a toolkit's scaled coordinates would not match).
    void start(NativeWindow window);
    // The release: the loop ends (within one period) and is joined.
    void stop();
    bool active() const { return _active; }

private:
    std::atomic<bool> _active{false};
    std::thread _loop;
};

} // namespace tessivo::platform::windows
