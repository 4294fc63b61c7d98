/*
 * Wraps the Windows text conversions, which work in two passes, and builds error messages on top
 * of narrow.
 */
#include "core/windows_text.h"

#include <windows.h>

namespace tessivo::windows {

std::wstring widen(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    // The first pass only measures. With an explicit length no terminating null is counted; a
    // length of zero is an error to the API, hence the early return.
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = static_cast<int>(text.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::string error_text(std::uint32_t code) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer, which must go back through LocalFree. Inserts are ignored
    // because no arguments are passed for placeholders such as %1.
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring message = n > 0 && buffer != nullptr ? std::wstring(buffer, n) : std::wstring();
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    // System messages usually end in a full stop and a line break, which would split the text from
    // the code appended below.
    while (!message.empty() &&
           (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    std::string out = narrow(message);
    return (out.empty() ? std::string("system error") : out) + " (error " + std::to_string(code) + ")";
}

std::string last_error_text() {
    // Call this straight after the failure, since another API call may overwrite the code.
    return error_text(GetLastError());
}

} // namespace tessivo::windows
