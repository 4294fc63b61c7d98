/*
 * Runs a window program as a child process, reads back the file it writes, and wraps xdotool and
 * xclip for input and the clipboard. A WindowProgram starts its child through a pipe handshake and
 * ends it on destruction; TestWindow sits on top and compares the file's text with what a test
 * expects. The tool paths are looked up once and kept in a map, so later calls don't depend on
 * PATH.
 */
#include "support/x11_test_window.h"

#include "support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tessivo::test {

namespace {

std::string program_on_path(const std::string& name) {
    static std::map<std::string, std::string> found;
    auto it = found.find(name);
    if (it != found.end())
        return it->second;
    std::string path = run_process({"sh", "-c", "command -v " + name}).out;
    while (!path.empty() && (path.back() == '\n'))
        path.pop_back();
    if (path.empty())
        throw std::runtime_error(name + " is not installed");
    return found[name] = path;
}

// Resolve the tools while PATH is still the real one.
const bool TOOLS_RESOLVED = [] {
    program_on_path("xdotool");
    program_on_path("xclip");
    return true;
}();

void end_window_program(pid_t pid) {
    // fork gives -1 on failure, and kill(-1) would signal every process the user may signal.
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Reaping the child leaves no zombie and means it has stopped writing its file.
        waitpid(pid, nullptr, 0);
    }
}

// Starts the program with `file` and `args` and returns once it has said
// "ready" on its standard output; throws with what it said instead.
pid_t start_window_program(const std::string& relative, const std::string& file, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {built_program(relative), file};
    argv.insert(argv.end(), args.begin(), args.end());
    int out[2];
    // O_CLOEXEC closes both pipe ends in the child on exec; the copy dup2 makes as descriptor 1
    // stays open.
    if (pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        exec_in_child(argv);
    }
    // While the parent held this end, read would never see end of file if the child died early.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n')
        line += c;
    close(out[0]);
    // A failed fork ends up here too: nobody holds the write end, so the line is empty.
    if (line != "ready") {
        end_window_program(pid);
        throw std::runtime_error(relative + " did not start: " + line);
    }
    return pid;
}

} // namespace

// Members initialise in declaration order, so _dir and _file are ready before the child starts.
WindowProgram::WindowProgram(const std::string& relative, const std::vector<std::string>& args)
    : _file((_dir.path() / "output").string()), _pid(start_window_program(relative, _file, args)) {}

WindowProgram::~WindowProgram() {
    end_window_program(_pid);
}

std::string WindowProgram::output() const {
    std::ifstream in(_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TestWindow::TestWindow(std::chrono::milliseconds paste_delay)
    : _program("tests/support/platform_test_window", {std::to_string(paste_delay.count())}) {}

std::string TestWindow::received() const {
    return _program.output();
}

std::string TestWindow::wait_for(const std::string& expected, std::chrono::milliseconds timeout) const {
    std::string text;
    // Each reading is stored in text, so after a timeout the caller gets the last one to show in
    // its failure.
    eventually([&] { return (text = received()) == expected; }, timeout);
    return text;
}

void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {program_on_path("xdotool")};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = run_process(argv);
    // ASSERT_EQ returns from this function only; the calling test carries on.
    ASSERT_EQ(result.exit_status, 0) << result.err;
}

std::string clipboard_from_outside() {
    ProcessResult result =
        run_process({program_on_path("xclip"), "-o", "-selection", "clipboard", "-t", "UTF8_STRING"});
    return result.exit_status == 0 ? result.out : "<none>";
}

} // namespace tessivo::test
