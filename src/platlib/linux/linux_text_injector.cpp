/*
 * Delivers text to the focused X11 window, first by running xdotool as a child process and, when
 * that is absent or throws, by a paste through the shared clipboard. The paste is a timed
 * sequence: save the old text, publish the new one, send the keystroke, wait, restore. A failed
 * paste is logged and not thrown, so the caller of inject does not learn of it.
 */
#include "platlib/linux/linux_text_injector.h"

#include "core/errors.h"
#include "core/logging.h"
#include "platlib/linux/linux_session.h"
#include "platlib/linux/x11_clipboard.h"
#include "platlib/linux/x11_support.h"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace tessivo::platform {

std::optional<std::string> find_executable(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    size_t begin = 0;
    while (true) {
        size_t end = dirs.find(':', begin);
        // An empty entry means the current directory, as is usual for PATH: "/usr/bin:" tries
        // /usr/bin first and then "." for the name.
        std::string dir = dirs.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        struct stat info {};
        // Directories can carry the execute permission too, so the regular-file test is needed
        // beside access.
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return std::nullopt;
        begin = end + 1;
    }
}

void send_paste_keystroke() {
    auto display = x11::open_display("paste keystroke");
    Display* d = display.get();
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor))
        throw Error("the X server has no XTEST extension to send the paste keystroke");
    const KeySym sequence[] = {XK_Control_L, XK_Shift_L, XK_v};
    // All three codes are looked up before any event is sent, so a missing key throws without
    // leaving a modifier pressed.
    KeyCode codes[3];
    for (int i = 0; i < 3; ++i) {
        codes[i] = XKeysymToKeycode(d, sequence[i]);
        if (codes[i] == 0)
            throw Error(std::string("the keyboard has no key for ") + XKeysymToString(sequence[i]));
    }
    x11::ErrorTrap trap(d);
    // Modifiers go down before the letter and the release runs backwards, so the letter is pressed
    // and released while both are held.
    for (KeyCode code : codes)
        XTestFakeKeyEvent(d, code, True, CurrentTime);
    for (int i = 2; i >= 0; --i)
        XTestFakeKeyEvent(d, codes[i], False, CurrentTime);
    // Requests are buffered and their errors arrive later, so the outcome is known only after this
    // sync.
    if (int code = trap.sync())
        throw Error("the X server refused the paste keystroke: " + trap.describe(code));
}

LinuxTextInjector::LinuxTextInjector() {
    warn_if_wayland_session();
}

void LinuxTextInjector::inject(const std::string& text) {
    if (text.empty())
        return;
    auto log = logging::get("tessivo.platform");
    if (auto xdotool = find_executable("xdotool")) {
        try {
            _type_with_xdotool(*xdotool, text);
            return;
        } catch (const std::exception& e) {
            log->warn("xdotool injection failed: {} — falling back to clipboard", e.what());
        }
    }
    _paste(text);
}

void LinuxTextInjector::_type_with_xdotool(const std::string& program, const std::string& text) {
    // The "--" ends the options, so text that begins with a dash is typed and not parsed. The text
    // is a single argument and no shell is involved, so it needs no quoting.
    std::vector<std::string> args = {program, "type", "--clearmodifiers", "--delay", "0", "--", text};
    std::vector<char*> argv;
    // The pointers refer into the strings of args, which must not change or go away before the
    // spawn; the array has to end with a null pointer.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (int err = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ); err != 0)
        throw Error("cannot start " + program + ": " + std::strerror(err));

    auto deadline = std::chrono::steady_clock::now() + XDOTOOL_TIMEOUT;
    int status = 0;
    while (true) {
        // WNOHANG returns 0 while the child still runs, which lets the loop check the deadline; an
        // interrupted call is simply tried again.
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            throw Error(std::string("cannot wait for xdotool: ") + std::strerror(errno));
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            // This blocking wait collects the killed child, which would otherwise remain as a
            // zombie.
            waitpid(pid, &status, 0);
            throw Error("xdotool was still running after " + std::to_string(XDOTOOL_TIMEOUT.count()) +
                        " s and was stopped");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The exit status is meaningful only for a child that ended normally, so death by signal is
    // tested first.
    if (WIFSIGNALED(status))
        throw Error("xdotool ended by signal " + std::to_string(WTERMSIG(status)));
    if (WEXITSTATUS(status) != 0)
        throw Error("xdotool exited with status " + std::to_string(WEXITSTATUS(status)));
}

void LinuxTextInjector::_paste(const std::string& text) {
    // One paste at a time, so an overlapping injection (GUI thread and worker)
    // cannot take the other's text for the previous clipboard text.
    static std::mutex paste_mutex;
    std::lock_guard lock(paste_mutex);
    x11::X11Clipboard* clipboard = nullptr;
    std::string previous;
    try {
        clipboard = &x11::X11Clipboard::shared();
        // A clipboard without text counts as empty text, and that is what the restore writes back.
        // A failure here does not stop the paste: if the clipboard could not be obtained at all,
        // the next block tries once more.
        previous = clipboard->read_text().value_or("");
    } catch (const std::exception&) {
        previous.clear();
    }
    try {
        if (!clipboard)
            clipboard = &x11::X11Clipboard::shared();
        clipboard->write_text(text);
        std::this_thread::sleep_for(PASTE_DELAY_BEFORE);
        send_paste_keystroke();
        // The keystroke only asks the target to paste; it fetches the text afterwards. Restoring
        // without this pause could hand it the previous text.
        std::this_thread::sleep_for(PASTE_DELAY_AFTER);
    } catch (const std::exception& e) {
        logging::get("tessivo.platform")->warn("Clipboard injection failed: {}", e.what());
    }
    // Runs after a failed paste as well, because the new text may already have been published when
    // the keystroke threw.
    try {
        if (clipboard)
            clipboard->write_text(previous);
    } catch (const std::exception&) {
        // Restoring is best effort: the pasted text simply stays.
    }
}

} // namespace tessivo::platform
