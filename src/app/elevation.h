#pragma once

// Windows only: running with administrator rights, which the program needs
// to put text into the windows of elevated programs (an administrator
// console), and the start-up's offer to restart with them.

#include <functional>
#include <string>

namespace tessivo::app {

// True when the process runs with administrator rights (the shell's
// IsUserAnAdmin); false when that cannot be told.
bool is_admin();

// Asks the shell to start this program again with administrator rights:
// ShellExecuteW(no owner, "runas", this executable, "--verbose" when
// `verbose` else "", the current folder, SW_SHOWNORMAL). The result is not
// examined: whatever the user answers to the system's prompt, this instance
// ends after the call.
void elevate(bool verbose);

inline constexpr const char* ELEVATION_TITLE = "Tessivo — Run as Administrator?";
inline constexpr const char* ELEVATION_MESSAGE = "Elevate to Administrator?\n"
                                                 "\n"
                                                 "Required to inject text into elevated terminals\n"
                                                 "(admin PowerShell, cmd, git bash, etc.).\n"
                                                 "\n"
                                                 "Click Yes for a UAC prompt, No to run without admin rights.";

enum class ElevationOutcome { go_on, handed_over };

// The start-up's step: with administrator rights logs "Running as
// Administrator" and goes on; otherwise asks with a modal yes/no box (owned by
// a hidden window that lives as long as the box) and on Yes calls elevate.
// The caller ends the process with status 0 on handed_over, before anything is
// loaded or written.
ElevationOutcome offer_elevation(bool verbose);

namespace detail {

// The ShellExecuteW call elevate makes, as tests see it.
struct ShellExecuteCall {
    void* owner = nullptr;
    std::wstring verb;
    std::wstring file;
    std::wstring parameters;
    std::wstring directory;
    int show = 0;
};

// Replaces the real ShellExecuteW (an empty function puts it back).
void set_shell_execute(std::function<void(const ShellExecuteCall&)> shell_execute);
// Replaces the administrator check used by offer_elevation (empty: the real one).
void set_admin_check(std::function<bool()> admin_check);

} // namespace detail

} // namespace tessivo::app
