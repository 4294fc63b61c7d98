#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_home.h"
#include "support/wait.h" // eventually(), used with the test window

#include <sys/types.h>

namespace tessivo::test {

// A window program built with the tests (`relative` as for built_program): it
// takes the keyboard focus and writes what it receives into a file, named as
// its first argument before `args`. Runs from once it has said "ready" on its
// standard output (the constructor throws with what it said instead) until
// this object is destroyed.
class WindowProgram {
public:
    explicit WindowProgram(const std::string& relative, const std::vector<std::string>& args = {});
    ~WindowProgram();
    WindowProgram(const WindowProgram&) = delete;
    WindowProgram& operator=(const WindowProgram&) = delete;

    // What it has written into its file so far.
    std::string output() const;

private:
    TempDir _dir;
    std::string _file;
    pid_t _pid = -1;
};

// Runs the test window program (it takes the keyboard focus) and reads back what
// it has received.
class TestWindow {
public:
    // `paste_delay`: the window asks for pasted text only this long after the keystroke.
    explicit TestWindow(std::chrono::milliseconds paste_delay = std::chrono::milliseconds(0));
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    std::string received() const;
    // Waits until the window has received exactly `expected` (or `timeout` passes)
    // and returns what it received.
    std::string wait_for(const std::string& expected,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;

private:
    WindowProgram _program;
};

// Runs xdotool (found before any test changes PATH) with these arguments; fails the test on a non-zero exit.
void xdotool(const std::vector<std::string>& args);

// The CLIPBOARD text as another client (xclip) reads it; nullopt-like "<none>" when nobody offers text.
std::string clipboard_from_outside();

} // namespace tessivo::test
