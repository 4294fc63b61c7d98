#pragma once

#include <string>
#include <string_view>

namespace tessivo {

// The quoted form a log line shows for a text value: single quotes unless the
// text holds a single quote and no double quote, backslash escapes for the
// quote, backslash and control characters; other characters unchanged.
std::string quote(std::string_view text);

} // namespace tessivo
