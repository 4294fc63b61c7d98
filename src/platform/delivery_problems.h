#pragma once

namespace tessivo::platform {

// The problems an injector reports when the text did not arrive whole, as the
// card shows them.
inline constexpr const char* PROBLEM_PASTE_IGNORED =
    "Text not inserted: the application did not take the paste. Copy it from the history.";
inline constexpr const char* PROBLEM_PASTE_FAILED = "Text not inserted: the paste failed. Copy it from the history.";
inline constexpr const char* PROBLEM_PARTLY_TYPED =
    "Text only partly inserted: typing stopped. Copy it from the history.";

} // namespace tessivo::platform
