/*
 * Compiles a pattern with PCRE2 and runs it over UTF-8 text to search or replace. The constructor
 * compiles once; search and replace_all then only read the compiled code and keep their working
 * state in a MatchData created for the call, so concurrent calls do not disturb each other. escape
 * needs no object and turns plain text into a pattern.
 */
#include "core/regex.h"

#include "core/errors.h"

// Must stand before pcre2.h, which uses it to map its generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

namespace tessivo {

struct Regex::Code {
    pcre2_code* code = nullptr;
    // Freeing null does nothing, so a Code whose compilation failed needs no check here.
    ~Code() { pcre2_code_free(code); }
};

namespace {

struct MatchData {
    explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {
        if (md == nullptr) {
            throw Error("out of memory for a regular-expression match");
        }
    }
    ~MatchData() { pcre2_match_data_free(md); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    pcre2_match_data* md;
};

// Length of the UTF-8 sequence starting with `lead` (1 for a stray byte).
size_t utf8_length(unsigned char lead) {
    if (lead >= 0xF0 && lead < 0xF8) {
        return 4;
    }
    // Bytes from 0xF8 up also get here and count as 1, as continuation bytes do below.
    if (lead >= 0xE0) {
        return lead < 0xF0 ? 3 : 1;
    }
    return lead >= 0xC0 ? 2 : 1;
}

} // namespace

Regex::Regex(const std::string& pattern, std::uint32_t flags) : _code(std::make_unique<Code>()) {
    std::uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
    if (flags & caseless) {
        options |= PCRE2_CASELESS;
    }
    if (flags & ucp) {
        options |= PCRE2_UCP;
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    _code->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    if (_code->code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw Error("invalid regular expression at offset " + std::to_string(offset) + ": " +
                    reinterpret_cast<const char*>(message));
    }
}

// Defaulted here, where Code is complete: unique_ptr cannot delete an incomplete type.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view text) const {
    MatchData m(_code->code);
    // A negative result means no match or a matching error; both give false.
    return pcre2_match(_code->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, m.md, nullptr) >= 0;
}

std::string Regex::replace_all(std::string_view text,
                               const std::function<std::string(std::string_view)>& replace) const {
    MatchData m(_code->code);
    std::string out;
    // Text before `copied` is already in `out`; `pos` is where the next match attempt starts.
    size_t copied = 0;
    size_t pos = 0;
    // The end of the text is a valid start too, so an empty match there counts. With the pattern
    // x* and the replacement "-", "ab" matches empty at 0, 1 and 2 and becomes "-a-b-".
    while (pos <= text.size()) {
        int rc =
            pcre2_match(_code->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, m.md, nullptr);
        if (rc < 0) {
            break;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(m.md);
        out.append(text.substr(copied, ov[0] - copied));
        out += replace(text.substr(ov[0], ov[1] - ov[0]));
        copied = ov[1];
        if (ov[1] > ov[0]) {
            pos = ov[1];
        } else if (ov[1] < text.size()) {
            pos = ov[1] + utf8_length(static_cast<unsigned char>(text[ov[1]])); // step over one character
            // A sequence cut short by the end of the text would otherwise carry `pos` past it.
            pos = std::min(pos, text.size());
            out.append(text.substr(copied, pos - copied));
            copied = pos;
        } else {
            break;
        }
    }
    out.append(text.substr(copied));
    return out;
}

std::string Regex::replace_all(std::string_view text, const std::string& replacement) const {
    return replace_all(text, [&](std::string_view) { return replacement; });
}

std::string Regex::escape(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string p;
    for (unsigned char ch : text) {
        if (ch < 0x20 || ch == 0x7f) {
            p += "\\x{";
            p += hex[ch >> 4];
            p += hex[ch & 15];
            p += '}';
        } else if (ch < 0x80 && !((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z'))) {
            // "a.b" becomes "a\.b". Letters and digits stay bare, since a backslash can give them
            // a special meaning.
            p += '\\';
            p += static_cast<char>(ch);
        } else {
            p += static_cast<char>(ch);
        }
    }
    return p;
}

} // namespace tessivo
