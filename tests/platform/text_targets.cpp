/*
 * Starts terminal, Qt and GTK programs as child processes and reads back the text each one
 * received. The constructor forks the program with pipes on its standard input and output, waits
 * until it reports ready and gives its window the keyboard focus. From then on the text travels
 * through one file, which the child fills and received() and wait_for() read. Terminals report
 * ready by creating a file; the other targets print a line on the pipe, which also carries
 * one-line commands and their answers. Focus goes through swaymsg on Sway and through xdotool
 * elsewhere.
 */
#include "text_targets.h"

#include "support/process.h"
#include "support/wait.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tessivo::test {

namespace {

using namespace std::chrono_literals;

// The visible top-level window of process `pid`, found by its _NET_WM_PID.
std::string window_of(pid_t pid) {
    // Filled inside the lambda on each try; still empty after the wait means that no window showed
    // up in 10 seconds.
    std::string found;
    eventually(
        [&] {
            auto result = run_process({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
            std::istringstream lines(result.out);
            // xdotool prints one window id per line; with several matches the first one is taken.
            std::getline(lines, found);
            return !found.empty();
        },
        10s);
    if (found.empty())
        throw std::runtime_error("the target window of process " + std::to_string(pid) + " did not appear");
    return found;
}

// Depth first: the node itself, then its tiled children, then the floating ones. 0 stands for "not
// found" at every level, so a focused node without a pid, such as an empty workspace, does not end
// the search.
pid_t focused_in(const nlohmann::json& node) {
    if (node.value("focused", false) && node.contains("pid"))
        return node["pid"].get<pid_t>();
    for (const char* children : {"nodes", "floating_nodes"})
        if (node.contains(children))
            for (const auto& child : node[children])
                if (pid_t pid = focused_in(child))
                    return pid;
    return 0;
}

std::string sway_dir() {
    const char* dir = std::getenv("TESSIVO_SWAY_DIR");
    // Has to come before the return: building a std::string from a null pointer is undefined.
    if (!dir)
        throw std::runtime_error("the test does not use the Sway service");
    return dir;
}

} // namespace

std::string sway_command(const std::vector<std::string>& args) {
    // -s names the socket, so swaymsg does not pick one from the environment and reach another
    // Sway session.
    std::vector<std::string> argv = {"swaymsg", "-s", sway_dir() + "/ipc"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = run_process(argv);
    if (result.exit_status != 0)
        throw std::runtime_error("swaymsg failed: " + result.out + result.err);
    return result.out;
}

pid_t sway_focused_pid() {
    return focused_in(nlohmann::json::parse(sway_command({"-t", "get_tree"})));
}

std::string sway_wayland_display() {
    return sway_dir() + "/wayland";
}

std::string sway_xwayland_display() {
    // A missing file is no error here: the stream fails to open and the result is an empty string.
    std::ifstream in(sway_dir() + "/display");
    std::string display;
    std::getline(in, display);
    return display;
}

const char* target_name(TargetKind kind) {
    switch (kind) {
    case TargetKind::xterm:
        return "xterm";
    case TargetKind::qt:
        return "Qt text field";
    case TargetKind::gtk:
        return "GTK text view";
    case TargetKind::wayland_qt:
        return "Qt on Wayland";
    case TargetKind::foot:
        return "foot";
    case TargetKind::xwayland_xterm:
        return "XWayland xterm";
    }
    // Reached only by a value outside the enumerators, since each of them returns above.
    return "?";
}

// _output is built from _dir, which works because the class declares _dir first; members are
// initialized in that order.
TextTarget::TextTarget(TargetKind kind) : _kind(kind), _output((_dir.path() / "received.txt").string()) {
    std::vector<std::string> argv;
    std::string ready_file = (_dir.path() / "ready").string();
    if (kind == TargetKind::foot) {
        std::ofstream(_output).flush();
        // The ready file is touched after stty, so once it exists the terminal no longer echoes or
        // edits lines. -isig and -ixon let control characters such as Ctrl-C and Ctrl-S through as
        // data. exec puts cat in the place of the shell.
        argv = {"foot", "sh", "-c",
                "stty -icanon -echo -isig -iexten -ixon && touch '" + ready_file + "' && exec cat >> '" + _output +
                    "'"};
    } else if (kind == TargetKind::xterm || kind == TargetKind::xwayland_xterm) {
        std::ofstream(_output).flush();
        // Non-canonical input without echo: the program reads every byte at once,
        // Return arrives as a newline (the terminal's usual carriage-return mapping).
        argv = {
            "xterm",
            "-u8",
            "-geometry",
            "80x24+30+30",
            "-e",
            "sh",
            "-c",
            "stty -icanon -echo -isig -iexten -ixon && touch '" + ready_file + "' && exec cat >> '" + _output + "'"};
    } else if (kind == TargetKind::qt || kind == TargetKind::wayland_qt) {
        argv = {built_program("tests/platform/qt_text_target"), _output};
    } else {
        argv = {TESSIVO_GTK_PYTHON, TESSIVO_GTK_TARGET, _output};
    }
    int in[2], out[2];
    // Close-on-exec shuts the original pipe ends in the child, while the dup2 copies on 0 and 1 do
    // not inherit the flag and stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    // Read before the fork: the child only sets them.
    const std::string xwayland_display = kind == TargetKind::xwayland_xterm ? sway_xwayland_display() : "";
    // on_sway() can be asked already, as it reads nothing but _kind.
    const std::string wayland_display = on_sway() ? sway_wayland_display() : "";
    _pid = fork();
    if (_pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // NOLINTBEGIN(concurrency-mt-unsafe): the forked child, one thread until exec
        setenv("LC_ALL", "C.UTF-8", 1);
        if (kind == TargetKind::xwayland_xterm) {
            setenv("DISPLAY", xwayland_display.c_str(), 1);
            unsetenv("XAUTHORITY");
        } else if (kind == TargetKind::wayland_qt || kind == TargetKind::foot) {
            // Native Wayland clients only: no way round to XWayland.
            unsetenv("DISPLAY");
            setenv("WAYLAND_DISPLAY", wayland_display.c_str(), 1);
            setenv("QT_QPA_PLATFORM", "wayland", 1);
            // An absolute path in WAYLAND_DISPLAY is used as it stands, so the runtime directory
            // may be the target's own temporary one without hiding the compositor's socket.
            setenv("XDG_RUNTIME_DIR", _dir.path().c_str(), 1);
        } else {
            setenv("QT_QPA_PLATFORM", "xcb", 1);
        }
        // Makes the GTK target open on X11 even when the test is run from a Wayland session.
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // NOLINTEND(concurrency-mt-unsafe)
        exec_in_child(argv);
    }
    close(in[0]);
    // With this copy of the write end open, _read_line() would not see the end of file when the
    // child dies and would wait out its whole deadline.
    close(out[1]);
    _in = in[1];
    _out = out[0];
    // The program inside a terminal writes to that terminal and not to our pipe, hence the file as
    // its signal.
    if (kind == TargetKind::xterm || kind == TargetKind::foot || kind == TargetKind::xwayland_xterm) {
        if (!eventually([&] { return std::filesystem::exists(ready_file); }, 10s))
            throw std::runtime_error(std::string(target_name(kind)) + " did not start");
    } else if (std::string line = _read_line(); line != "ready") {
        throw std::runtime_error(std::string("the ") + target_name(kind) + " did not start: " + line);
    }
    // Sway targets are addressed by process id, so _window stays empty for them.
    if (!on_sway())
        _window = window_of(_pid);
    // Comes last, since on X11 it needs _window.
    focus();
}

// waitpid blocks until the child has ended, so no zombie stays. _dir is destroyed after this body,
// which means the child is gone before the directory it writes to.
TextTarget::~TextTarget() {
    if (_in >= 0)
        close(_in);
    if (_out >= 0)
        close(_out);
    if (_pid > 0) {
        kill(_pid, SIGTERM);
        waitpid(_pid, nullptr, 0);
    }
}

// Takes one byte at a time, so nothing after the newline is lost to the next call. On end of file
// or after 15 seconds it returns what it has, without an error; callers notice by comparing the
// line.
std::string TextTarget::_read_line() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd{_out, POLLIN, 0};
        // Short waits, so that the deadline is checked about ten times a second while the target
        // is silent.
        if (poll(&fd, 1, 100) <= 0)
            continue;
        if (read(_out, &c, 1) != 1)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    return line;
}

// Strictly one answer per command: reading it here keeps the pipe in step for the next command.
void TextTarget::_command(const std::string& line, const std::string& answer) {
    std::string text = line + "\n";
    if (write(_in, text.data(), text.size()) != ssize_t(text.size()))
        throw std::runtime_error("the target does not take commands");
    std::string got = _read_line();
    if (got != answer)
        throw std::runtime_error("the target did not answer \"" + answer + "\" to " + line + ": " + got);
}

void TextTarget::offer_rich_clipboard() {
    _command("offer", "offered");
}

void TextTarget::focus() {
    if (on_sway()) {
        // New windows take the focus on Sway; an earlier one is given it back.
        bool focused = eventually(
            [&] {
                // Asks before it commands, so success is reported only after Sway itself has named
                // this process as the focused one.
                if (sway_focused_pid() == _pid)
                    return true;
                try {
                    sway_command({"[pid=" + std::to_string(_pid) + "]", "focus"});
                } catch (const std::exception&) {
                    // Not mapped yet.
                }
                return false;
            },
            10s);
        if (!focused)
            throw std::runtime_error(std::string("cannot focus the ") + target_name(_kind));
        // The application has seen the focus once the compositor has told it.
        std::this_thread::sleep_for(100ms);
        return;
    }
    // --sync makes xdotool wait until the window really has the focus.
    auto result = run_process({"xdotool", "windowfocus", "--sync", _window});
    if (result.exit_status != 0)
        throw std::runtime_error("cannot focus the target: " + result.err);
}

void TextTarget::clear() {
    if (_kind == TargetKind::xterm || _kind == TargetKind::foot || _kind == TargetKind::xwayland_xterm) {
        // cat appends, so emptying the file starts the record afresh.
        std::ofstream(_output, std::ios::trunc).flush();
    } else {
        // These targets take commands on their standard input; the answer tells that the clearing
        // is done.
        _command("clear", "cleared");
    }
    focus();
}

// Reads the whole file anew on each call, in binary so that no byte is translated. A file that
// cannot be opened gives an empty string.
std::string TextTarget::received() const {
    std::ifstream in(_output, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// With "hello" expected, "hel" is a start of it and is waited on until the timeout. "hex" or
// "hello!" is not, and ends the wait once nothing has changed for a second. Nothing received
// counts as a start too. The caller compares the result, as a timeout does not throw.
std::string TextTarget::wait_for(const std::string& expected, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string text = received();
    auto changed = std::chrono::steady_clock::now();
    while (text != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        std::string now = received();
        if (now != text) {
            text = now;
            // Each change restarts the quiet second, so slow but steady input is not cut short.
            changed = std::chrono::steady_clock::now();
        } else if (expected.compare(0, text.size(), text) != 0 && std::chrono::steady_clock::now() - changed > 1s) {
            break; // wrong already, and nothing more is coming
        }
    }
    return text;
}

} // namespace tessivo::test
