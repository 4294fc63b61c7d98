#pragma once

#include <string>

// Pieces of JSON text for stores that lay out their files by hand. Any thread.
namespace tessivo::json_writer {

// The shortest decimal text that reads back as `value`, always with a point or
// an exponent: 0.0, 3.264, 1e-05 or 1e+16. A value that is not finite (no
// JSON number can hold it) is written as 0.0, so the file stays readable.
std::string number(double value);

// `text` as a quoted JSON string in plain ASCII: every character outside it
// as a \u escape (a surrogate pair beyond the 16-bit range); invalid UTF-8
// becomes U+FFFD.
std::string ascii_string(const std::string& text);

} // namespace tessivo::json_writer
