/*
 * Decides at start-up whether this process goes on or hands over to a new one with administrator
 * rights. offer_elevation checks the rights and asks the user; on Yes, elevate describes the
 * restart as a ShellExecuteCall and passes it on. Both look up their system function in one
 * mutex-guarded Seams object, where an empty entry stands for the real one.
 */
#include "app/elevation.h"

#include "core/logging.h"
#include "core/windows_text.h"

#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <mutex>

namespace tessivo::app {

namespace {

struct Seams {
    std::mutex mutex;
    std::function<void(const detail::ShellExecuteCall&)> shell_execute;
    std::function<bool()> admin_check;
};

Seams& seams() {
    static Seams s;
    return s;
}

void real_shell_execute(const detail::ShellExecuteCall& call) {
    ShellExecuteW(static_cast<HWND>(call.owner), call.verb.c_str(), call.file.c_str(), call.parameters.c_str(),
                  call.directory.c_str(), call.show);
}

std::wstring own_executable() {
    std::wstring path(MAX_PATH, L'\0');
    // GetModuleFileNameW returns the buffer size when the path was cut, so only a smaller result
    // is complete; otherwise the buffer doubles, 260 to 520 to 1040. A failure returns 0 and
    // yields an empty path.
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::wstring current_directory() {
    // This call counts the closing null, the second does not: for `C:\Temp` n is 8 and written 7.
    // If the directory became longer in between, written is not below n and the result is empty.
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring dir(n, L'\0');
    const DWORD written = GetCurrentDirectoryW(n, dir.data());
    dir.resize(written < n ? written : 0);
    return dir;
}

} // namespace

bool is_admin() {
    return IsUserAnAdmin() != FALSE;
}

void elevate(bool verbose) {
    detail::ShellExecuteCall call;
    call.verb = L"runas";
    call.file = own_executable();
    call.parameters = verbose ? L"--verbose" : L"";
    call.directory = current_directory();
    call.show = SW_SHOWNORMAL;
    std::function<void(const detail::ShellExecuteCall&)> shell_execute;
    {
        // Copied under the lock but called after its release, so a replacement may itself call
        // set_shell_execute without deadlocking.
        std::lock_guard lock(seams().mutex);
        shell_execute = seams().shell_execute;
    }
    (shell_execute ? shell_execute : real_shell_execute)(call);
}

ElevationOutcome offer_elevation(bool verbose) {
    std::function<bool()> admin_check;
    {
        std::lock_guard lock(seams().mutex);
        admin_check = seams().admin_check;
    }
    if (admin_check ? admin_check() : is_admin()) {
        logging::get("tessivo")->info("Running as Administrator");
        return ElevationOutcome::go_on;
    }
    // The box's owner: a hidden top-level window that exists only while the box is open.
    HWND owner = CreateWindowExW(0, L"STATIC", L"Tessivo", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    const int answer =
        MessageBoxW(owner, windows::widen(ELEVATION_MESSAGE).c_str(), windows::widen(ELEVATION_TITLE).c_str(),
                    MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND);
    if (owner != nullptr) {
        DestroyWindow(owner);
    }
    // A failed MessageBoxW returns 0, which counts as No here.
    if (answer != IDYES) {
        return ElevationOutcome::go_on;
    }
    elevate(verbose);
    return ElevationOutcome::handed_over;
}

namespace detail {

void set_shell_execute(std::function<void(const ShellExecuteCall&)> shell_execute) {
    // A call that has already taken its copy still runs the previous function.
    std::lock_guard lock(seams().mutex);
    seams().shell_execute = std::move(shell_execute);
}

void set_admin_check(std::function<bool()> admin_check) {
    std::lock_guard lock(seams().mutex);
    seams().admin_check = std::move(admin_check);
}

} // namespace detail

} // namespace tessivo::app
