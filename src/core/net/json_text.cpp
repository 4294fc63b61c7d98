/*
 * Converts JSON values to flags, pure ASCII JSON, log text and plain text. dump_ascii walks the
 * value recursively through append_value; keys and strings go through append_string, which takes
 * code points one at a time from next_code_point and escapes those outside printable ASCII. quote
 * and as_text use the library's own compact output instead. Nothing is kept between calls.
 */
#include "core/net/json_text.h"

#include "core/quote.h"

#include <cstdint>

namespace tessivo::json_text {

// The caller must keep i below text.size(), since the lead byte is read unchecked. Each path moves
// i forward, so a loop over the text ends. E2 82 AC, for example, builds up 0x2, 0x82 and then
// 0x20AC, and moves i by 3.
char32_t next_code_point(std::string_view text, size_t& i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        // A stray continuation byte (80 to BF) or a lead of F8 and above.
        ++i;
        return 0xFFFD;
    }
    // The last continuation byte would lie at i + extra, so a sequence cut off by the end of the
    // text stops here, before a read past it.
    if (i + extra >= text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k <= extra; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Indexed by extra: the lowest code point that needs that many continuation bytes. C0 AF
    // decodes to 0x2F, below 0x80, so this overlong form is refused.
    static constexpr char32_t SMALLEST[] = {0, 0x80, 0x800, 0x10000};
    if (cp < SMALLEST[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += extra + 1;
    return cp;
}

namespace {

void append_unit(std::string& out, unsigned unit) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    out += "\\u";
    // Four hex digits, highest first, so unit must fit in 16 bits.
    for (int shift = 12; shift >= 0; shift -= 4)
        out += DIGITS[(unit >> shift) & 0xF];
}

void append_string(std::string& out, const std::string& text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
        case '"':
            out += "\\\"";
            break;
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
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (cp >= 0x20 && cp <= 0x7E) {
                out += static_cast<char>(cp);
            } else if (cp > 0xFFFF) {
                // U+1F600 gives v = 0xF600, hence the units d83d and de00.
                const char32_t v = cp - 0x10000;
                append_unit(out, 0xD800 + (v >> 10));
                append_unit(out, 0xDC00 + (v & 0x3FF));
            } else {
                append_unit(out, cp);
            }
        }
    }
    out += '"';
}

void append_value(std::string& out, const json& value) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out += ", ";
            first = false;
            append_string(out, key);
            out += ": ";
            append_value(out, member);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out += ", ";
            first = false;
            append_value(out, element);
        }
        out += ']';
    } else if (value.is_string()) {
        append_string(out, value.get_ref<const std::string&>());
    } else {
        // Numbers, booleans and null are already ASCII when dumped.
        out += value.dump();
    }
}

} // namespace

bool as_flag(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return false;
    case json::value_t::boolean:
        return value.get<bool>();
    case json::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float:
        return value.get<double>() != 0.0;
    case json::value_t::string:
        // Only emptiness counts, so "0" and "false" read as true.
        return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
        return !value.empty();
    default:
        return true;
    }
}

std::string dump_ascii(const json& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::string quote(const json& value) {
    if (value.is_string())
        return tessivo::quote(value.get_ref<const std::string&>());
    // With the default handler, dump would throw on invalid UTF-8 nested in an array or object.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string as_text(const json& value) {
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_null())
        return "";
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace tessivo::json_text
