/*
 * Turns a text value into a one-line quoted literal in a single pass over its bytes, settling the
 * quote character first so that the loop knows which one to escape.
 */
#include "core/quote.h"

#include <fmt/format.h>

namespace tessivo {

std::string quote(std::string_view text) {
    const bool has_single = text.find('\'') != std::string_view::npos;
    const bool has_double = text.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char, pass the c <
    // 0x20 test and come out as hex escapes.
    for (unsigned char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c == static_cast<unsigned char>(quote)) {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7f) {
                out += fmt::format("\\x{:02x}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += quote;
    return out;
}

} // namespace tessivo
