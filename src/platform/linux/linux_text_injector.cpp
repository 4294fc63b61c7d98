#include "platform/linux/linux_text_injector.h"

#include "core/child_process.h"
#include "core/errors.h"
#include "core/logging.h"
#include "platform/delivery_problems.h"
#include "platform/linux/linux_session.h"
#include "platform/linux/selection_paste.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_keyboard.h"
#include "platform/linux/x11_support.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

extern char** environ;

namespace tessivo::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t UNKNOWN = std::numeric_limits<size_t>::max();

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.platform");
}

// Deliveries of every injector follow one another whole; the keystroke counter
// is used only under this lock.
struct DeliveryState {
    std::mutex mutex;
    std::unique_ptr<x11::KeystrokeCounter> counter;
    bool counter_tried = false;
};

DeliveryState& delivery_state() {
    static DeliveryState* state = new DeliveryState();
    return *state;
}

x11::KeystrokeCounter* keystroke_counter() {
    DeliveryState& state = delivery_state();
    if (!state.counter_tried) {
        state.counter_tried = true;
        try {
            state.counter = std::make_unique<x11::KeystrokeCounter>();
        } catch (const std::exception& e) {
            log()->debug("Typed characters cannot be counted: {}", e.what());
        }
    }
    return state.counter.get();
}

// The environment for the typing tool: this process's, with a UTF-8 character
// type so that it reads every character of the text (in the C locale it stops
// at the first one outside ASCII).
std::vector<std::string> typing_environment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("LC_ALL=", 0) == 0 || entry.rfind("LC_CTYPE=", 0) == 0)
            continue;
        env.push_back(entry);
    }
    env.push_back("LC_ALL=C.UTF-8");
    return env;
}

} // namespace

std::optional<std::string> find_executable(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    size_t begin = 0;
    while (true) {
        size_t end = dirs.find(':', begin);
        std::string dir = dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat info {};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return std::nullopt;
        begin = end + 1;
    }
}

namespace {

// Presses the keys in order and releases them in reverse through the XTest
// extension, first letting go of any modifier key still held so it cannot
// change the keystroke (Control of the hotkey, say).
void send_keystroke(std::initializer_list<KeySym> sequence, const char* purpose) {
    auto display = x11::open_display(purpose);
    Display* d = display.get();
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
        throw Error(std::string("the X server has no XTEST extension for the ") + purpose);
    std::vector<KeyCode> codes;
    for (KeySym keysym : sequence) {
        KeyCode code = XKeysymToKeycode(d, keysym);
        if (code == 0)
            throw Error(std::string("the keyboard has no key for ") + XKeysymToString(keysym));
        codes.push_back(code);
    }
    x11::ErrorTrap trap(d);
    char keys[32] = {};
    XQueryKeymap(d, keys);
    if (XModifierKeymap* map = XGetModifierMapping(d)) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i) {
            KeyCode code = map->modifiermap[i];
            if (code && (keys[code / 8] & (1 << (code % 8))))
                XTestFakeKeyEvent(d, code, False, CurrentTime);
        }
        XFreeModifiermap(map);
    }
    for (KeyCode code : codes)
        XTestFakeKeyEvent(d, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        XTestFakeKeyEvent(d, *it, False, CurrentTime);
    if (int code = trap.sync())
        throw Error(std::string("the X server refused the ") + purpose + ": " + trap.describe(code));
}

// Waits until no key but a modifier is held down (modifiers are let go of by
// the typing tool and the paste keystroke), at most `limit`.
void wait_until_keys_released(Display* d, std::chrono::milliseconds limit) {
    std::set<unsigned> modifiers;
    if (XModifierKeymap* map = XGetModifierMapping(d)) {
        for (int i = 0; i < 8 * map->max_keypermod; ++i)
            if (map->modifiermap[i])
                modifiers.insert(map->modifiermap[i]);
        XFreeModifiermap(map);
    }
    auto deadline = Clock::now() + limit;
    while (true) {
        char keys[32] = {};
        XQueryKeymap(d, keys);
        bool held = false;
        for (unsigned code = 8; code < 256 && !held; ++code)
            held = (keys[code / 8] & (1 << (code % 8))) && !modifiers.contains(code);
        if (!held || Clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The window with the keyboard focus (None or PointerRoot when no window has it).
Window focused_window() {
    try {
        auto display = x11::open_display("focus query");
        Window focus = None;
        int revert = 0;
        XGetInputFocus(display.get(), &focus, &revert);
        return focus;
    } catch (const std::exception&) {
        return None;
    }
}

} // namespace

void send_paste_keystroke() {
    send_keystroke({XK_Shift_L, XK_Insert}, "paste keystroke");
}

LinuxTextInjector::LinuxTextInjector() {
    log_session_paths();
}

InjectionResult LinuxTextInjector::inject(const std::string& text) {
    if (text.empty())
        return {};
    std::lock_guard lock(delivery_state().mutex);
    try {
        return _deliver(text);
    } catch (const std::exception& e) {
        log()->warn("Text injection failed: {}", e.what());
        return {DeliveryPath::none, false, PROBLEM_PASTE_FAILED};
    }
}

InjectionResult LinuxTextInjector::_deliver(const std::string& text) {
    std::vector<x11::CodePoint> chars;
    const bool valid = x11::decode_utf8(text, chars);
    auto xdotool = find_executable("xdotool");
    std::string reason;
    bool type = false;
    if (!xdotool) {
        reason = "xdotool is not installed";
    } else if (!valid) {
        reason = "the text is not valid UTF-8";
    } else if (chars.size() > TYPE_MAX_CHARS) {
        reason = "pasting is faster for a text this long";
    }
    try {
        auto display = x11::open_display("keyboard layout");
        // Keystrokes sent while a key of the hotkey is still down go to the
        // hotkey's grab, not to the window: wait for the user's hands first.
        wait_until_keys_released(display.get(), KEY_RELEASE_WAIT);
        if (reason.empty()) {
            type = x11::KeyboardLayout(display.get()).can_type_all(chars);
            if (!type)
                reason = "some characters are not on the keyboard layout";
        }
    } catch (const std::exception& e) {
        if (reason.empty())
            reason = e.what();
    }
    log()->debug("Delivering {} characters by {}{}", chars.size(), type ? "typing" : "pasting",
                 reason.empty() ? "" : " (" + reason + ")");
    if (!type)
        return _paste(text);

    std::string error;
    std::optional<size_t> sent = _type_with_xdotool(*xdotool, text, error);
    if (!sent)
        return {DeliveryPath::typed, true, {}};
    log()->warn("xdotool injection failed: {} — falling back to clipboard", error);
    if (*sent == UNKNOWN) {
        log()->warn("How much xdotool typed is unknown; the rest is not pasted so nothing is doubled");
        return {DeliveryPath::typed, false, PROBLEM_PARTLY_TYPED};
    }
    if (*sent >= chars.size())
        return {DeliveryPath::typed, true, {}};
    if (*sent > 0)
        log()->info("Pasting the rest after {} typed characters", *sent);
    InjectionResult rest = _paste(text.substr(chars[*sent].offset));
    if (*sent > 0) {
        rest.path = DeliveryPath::typed_then_pasted;
        if (!rest.complete)
            rest.problem = PROBLEM_PARTLY_TYPED;
    }
    return rest;
}

std::optional<size_t> LinuxTextInjector::_type_with_xdotool(const std::string& program, const std::string& text,
                                                            std::string& error) {
    x11::KeystrokeCounter* counter = keystroke_counter();
    if (counter)
        counter->start();
    struct StopCounting {
        x11::KeystrokeCounter* counter;
        ~StopCounting() {
            if (counter)
                counter->stop();
        }
    } stop_counting{counter};

    // xdotool types a newline as Linefeed, which text fields ignore: each line
    // is typed on its own and a newline is the Return key, as a user types it.
    bool interrupted = false;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        std::string line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        if (!line.empty() && !_run_xdotool(program, line, error, interrupted))
            break;
        if (end == std::string::npos)
            return std::nullopt;
        try {
            send_keystroke({XK_Return}, "Return key");
        } catch (const std::exception& e) {
            error = e.what();
            break;
        }
        begin = end + 1;
    }
    if (!counter)
        return UNKNOWN;
    // Requests a stopped tool had sent may still wait in the server's queue.
    if (interrupted)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return size_t(counter->count());
}

bool LinuxTextInjector::_run_xdotool(const std::string& program, const std::string& text, std::string& error,
                                     bool& interrupted) {
    // The text goes in on standard input: a command line is visible to every user.
    ChildResult run;
    try {
        run = run_child({.argv = {program, "type", "--clearmodifiers", "--delay", "0", "--file", "-"},
                         .environment = typing_environment(),
                         .input = text,
                         .timeout = XDOTOOL_TIMEOUT});
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    if (run.timed_out) {
        error = "xdotool was still running after " + std::to_string(XDOTOOL_TIMEOUT.count()) + " s and was stopped";
        interrupted = true;
        return false;
    }
    if (run.signal != 0) {
        error = "xdotool ended by signal " + std::to_string(run.signal);
        interrupted = true;
        return false;
    }
    if (run.exit_status != 0) {
        error = "xdotool exited with status " + std::to_string(run.exit_status.value_or(-1));
        return false;
    }
    return true;
}

InjectionResult LinuxTextInjector::_paste(const std::string& text) {
    return paste_through_selections<x11::X11Clipboard, x11::Selection>(
        text, {PASTE_DELAY_BEFORE, PASTE_FETCH_TIMEOUT, PASTE_QUIET}, [&](x11::X11Clipboard& clipboard) {
            clipboard.expect_fetch_by(focused_window());
            send_paste_keystroke();
        });
}

} // namespace tessivo::platform
