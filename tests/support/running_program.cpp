/*
 * Starts the built program in a forked child whose standard error goes to a log file, and lets a
 * test wait for text in that file or for the child's end. The log is read afresh on each poll, so
 * text written later is found. wait_exit() reaps the child and records this in `_ended`, which
 * tells the destructor to leave it alone. A separate helper lays out a model folder as a hub cache
 * entry.
 */
#include "support/running_program.h"

#include "support/process.h"
#include "support/wait.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessivo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RunningProgram::RunningProgram(const fs::path& log, const std::map<std::string, std::string>& env) : _log(log) {
    // Text left by an earlier run could satisfy wait_log() before the child has truncated the
    // file.
    fs::remove(_log);
    const std::string program = built_program("src/app/tessivo");
    _pid = ::fork();
    if (_pid == 0) {
        for (const auto& [k, v] : env) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
        const int fd = ::open(_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        exec_in_child({program, "--verbose"});
    }
}

RunningProgram::~RunningProgram() {
    // Once reaped, the pid may be given to another process, so it must not be signalled.
    if (_pid <= 0 || _ended) {
        return;
    }
    interrupt();
    if (wait_exit(5s) == -3) {
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }
}

std::string RunningProgram::log() const {
    std::ifstream in(_log, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool RunningProgram::wait_log(const std::string& fragment, std::chrono::milliseconds timeout) const {
    return eventually([&] { return log().find(fragment) != std::string::npos; }, timeout);
}

int RunningProgram::wait_exit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        // WNOHANG makes waitpid return 0 at once while the child runs, which lets the loop keep
        // its deadline.
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _ended = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    return -3;
}

void RunningProgram::interrupt() const {
    ::kill(_pid, SIGINT);
}

void add_to_hub_cache(const fs::path& cache, const std::string& repo, const fs::path& model) {
    std::string folder = "models--" + repo;
    // "owner/name" becomes "models--owner--name"; a name without a slash makes replace() throw
    // std::out_of_range.
    folder.replace(folder.find('/'), 1, "--");
    const std::string commit(40, 'a');
    const fs::path root = cache / folder;
    fs::create_directories(root / "refs");
    fs::create_directories(root / "snapshots" / commit);
    std::ofstream(root / "refs" / "main") << commit;
    for (const auto& entry : fs::directory_iterator(model)) {
        fs::copy(entry.path(), root / "snapshots" / commit / entry.path().filename());
    }
}

} // namespace tessivo::test
