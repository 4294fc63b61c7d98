// Stands in for the program in the test of a real elevation: the first
// instance calls elevate (with "--verbose" when given -v or --verbose); the
// instance the shell starts (TESSIVO_PROBE_STAGE=elevated, inherited) writes
// its arguments and working folder to the file named by
// TESSIVO_ELEVATION_MARKER.
#include "app/elevation.h"
#include "support/wide_text.h"

#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using tessivo::test::utf8;

std::wstring env(const wchar_t* name) {
    wchar_t value[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(value, n) : std::wstring();
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring args;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        args += (i > 1 ? L" " : L"") + std::wstring(argv[i]);
        verbose = verbose || std::wstring(argv[i]) == L"-v" || std::wstring(argv[i]) == L"--verbose";
    }
    LocalFree(argv);
    if (env(L"TESSIVO_PROBE_STAGE") != L"elevated") {
        SetEnvironmentVariableW(L"TESSIVO_PROBE_STAGE", L"elevated");
        tessivo::app::elevate(verbose);
        return 0;
    }
    wchar_t cwd[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, cwd);
    const std::filesystem::path marker = env(L"TESSIVO_ELEVATION_MARKER");
    std::filesystem::path tmp = marker;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary);
        out << "args=" << utf8(args) << "\ncwd=" << utf8(cwd) << "\n";
    }
    MoveFileExW(tmp.c_str(), marker.c_str(), MOVEFILE_REPLACE_EXISTING);
    return 0;
}
