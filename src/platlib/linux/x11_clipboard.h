#pragma once

#include "platlib/linux/x11_support.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tessivo::platform::x11 {

// The CLIPBOARD selection's text, read and written from any thread. A thread of
// its own with its own connection and window owns the selection and answers
// paste requests (TARGETS, UTF8_STRING, TEXT, STRING, TIMESTAMP) at any time,
// so the paste succeeds even while the calling thread (GUI or worker) blocks.
// Text written here stays available until another client takes the clipboard.
class X11Clipboard {
public:
    // Opens the connection and starts the thread; throws when there is no X display.
    X11Clipboard();
    ~X11Clipboard();
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    // The process-wide clipboard, created on first use and kept for the process's
    // life so what it holds stays pasteable. Throws when it cannot be created.
    static X11Clipboard& shared();

    // The clipboard's text: "" when nobody holds the clipboard, nullopt when the
    // holder does not answer within `timeout` or offers no text.
    std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
    // Takes the clipboard with `text` (UTF-8); throws when the server refuses.
    void write_text(const std::string& text);

private:
    void _run();
    void _post(std::function<void()> task);
    void _handle_event(XEvent& event);
    void _serve(const XSelectionRequestEvent& request);
    bool _answer(const XSelectionRequestEvent& request, Atom target, Atom property);
    Time _server_time();
    std::optional<std::string> _fetch(std::chrono::steady_clock::time_point deadline);
    std::optional<XEvent> _wait_for(std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool(const XEvent&)>& match);
    void _write(const std::string& text);

    DisplayPtr display_;
    Window window_ = 0;
    struct Atoms {
        Atom clipboard, targets, timestamp, utf8, text, incr, property, time_probe;
    } atoms_{};

    // Owned by the clipboard thread.
    bool owned_ = false;
    std::string text_;
    Time owned_since_ = 0;

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    WakePipe wake_;
    std::thread thread_;
};

} // namespace tessivo::platform::x11
