#pragma once

// Windows only: conversions between the program's UTF-8 text and the UTF-16
// text of the Windows API, and the system's wording of an error code.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessivo::windows {

// UTF-8 -> UTF-16. Invalid sequences become U+FFFD.
std::wstring widen(std::string_view text);
// UTF-16 -> UTF-8. Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view text);
// "the system's message (error N)" for a GetLastError code.
std::string error_text(std::uint32_t code);
// error_text of GetLastError().
std::string last_error_text();

} // namespace tessivo::windows
