#pragma once

#include <string>
#include <string_view>
#include <vector>

// CSV as RFC 4180 describes it: comma-separated fields, a field in double
// quotes when it holds a comma, a double quote or a line break, inner quotes
// doubled. Plain C++, no state.
namespace tessivo::csv {

using Record = std::vector<std::string>;

// One field, quoted only where needed.
std::string quote_field(std::string_view field);
// Records joined with CR LF after each.
std::string write(const std::vector<Record>& records);

// All records of `text`. Lines may end with CR LF, LF or CR; an empty line is
// a record without fields. Throws tessivo::Error for a quote left open or text
// after a closing quote, naming the line.
std::vector<Record> read(std::string_view text);

} // namespace tessivo::csv
