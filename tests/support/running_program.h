#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace tessivo::test {

// The built program (src/app/tessivo --verbose) running in the background with
// extra environment variables, its standard error in a file. One test thread
// drives it. At destruction a program still running is interrupted as Ctrl+C
// would, and killed when it has not ended 5 s later.
class RunningProgram {
public:
    RunningProgram(const std::filesystem::path& log, const std::map<std::string, std::string>& env);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Its standard error so far.
    std::string log() const;
    bool wait_log(const std::string& fragment, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    // The exit status; -1 when a signal ended it, -3 when it still runs after `timeout`.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // SIGINT, as Ctrl+C in its terminal.
    void interrupt() const;
    pid_t pid() const { return _pid; }

private:
    std::filesystem::path _log;
    pid_t _pid = -1;
    bool _ended = false;
};

// Puts a copy of the model folder into the Hugging Face hub cache `cache` as
// the repository `repo` ("owner/name"), the way a download leaves it.
void add_to_hub_cache(const std::filesystem::path& cache, const std::string& repo, const std::filesystem::path& model);

} // namespace tessivo::test
