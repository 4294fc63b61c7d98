/*
 * Converts between text and token ids for a byte-level BPE vocabulary and finds the special
 * tokens. The constructor builds the lookup tables and checks the token layout that the language
 * functions depend on. encode splits text into pieces, writes each byte as a printable character
 * through ByteMap, merges neighbours by rank and looks up the results; decode reverses the byte
 * mapping and then repairs invalid UTF-8. non_speech_tokens is built on encode, so both need merge
 * rules, while decode works without them.
 */
#include "asr/model/tokenizer.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <set>

#include "asr/whisper_runtime.h"

namespace tessivo::asr {

namespace {

// U+00E9, for example, becomes C3 A9: its top bits go into the lead byte and each later byte
// carries six. Surrogates and values beyond U+10FFFF are not checked here; utf8_next refuses them
// on the way in.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 for an invalid (maximal) prefix of
// `bad` bytes.
size_t utf8_next(std::string_view s, size_t i, char32_t& cp, size_t& bad) {
    const auto c = static_cast<unsigned char>(s[i]);
    // At least one byte is reported as bad, so callers that skip by this amount keep moving
    // forward. On failure cp is left unset.
    bad = 1;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    if (c < 0xC2 || c > 0xF4) // a continuation byte, an overlong two-byte lead or beyond U+10FFFF
        return 0;
    const int len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t v = c & (0x7Fu >> len); // the lead byte's payload: 5, 4 or 3 bits
    // The second byte's range is narrower after E0 and F0 (no overlong forms), ED (no surrogates) and
    // F4 (nothing above U+10FFFF).
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    for (int k = 1; k < len; ++k) {
        if (i + k >= s.size())
            return 0;
        const auto cc = static_cast<unsigned char>(s[i + k]);
        if (cc < lo || cc > hi)
            return 0;
        // Only the second byte has a special range; from the third on, the full continuation range
        // applies.
        lo = 0x80;
        hi = 0xBF;
        v = (v << 6) | (cc & 0x3F);
        // Counts the bytes accepted so far. For E2 82 41 the third byte fails with bad at 2, so
        // the caller replaces E2 82 once and then reads 41 as a normal character.
        bad = k + 1;
    }
    cp = v;
    return len;
}

// GPT-2 byte <-> unicode table.
struct ByteMap {
    std::array<char32_t, 256> to_cp{};
    std::array<std::string, 256> to_str;
    ByteMap() {
        int n = 0;
        for (int b = 0; b < 256; ++b) {
            // Printable bytes stand for themselves; the other 68 are numbered from 256 in byte
            // order. Bytes 0 to 32 are all remapped, so the space (32) becomes 256 + 32 = U+0120,
            // the Ġ seen in stored tokens.
            const bool direct = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            to_cp[b] = direct ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
            append_utf8(to_str[b], to_cp[b]);
        }
    }
    // Inverse of to_cp. Returns -1 for a character that stands for no byte, such as a raw space or
    // U+00AD, and decode then copies that character unchanged.
    int to_byte(char32_t cp) const {
        if (cp < 256) {
            const bool direct = (cp >= 33 && cp <= 126) || (cp >= 161 && cp <= 172) || (cp >= 174);
            return direct ? static_cast<int>(cp) : -1;
        }
        for (int b = 0; b < 256; ++b)
            if (to_cp[b] == cp)
                return b;
        return -1;
    }
};

const ByteMap& byte_map() {
    // Built on first use; C++ guarantees that concurrent first calls initialise it once.
    static const ByteMap m;
    return m;
}

enum class Cls { space, letter, number, other };

// Approximate Unicode classes for the GPT-2 pre-tokeniser (exact for ASCII).
Cls classify(char32_t c) {
    if (c < 0x80) {
        if (c == ' ' || (c >= 9 && c <= 13))
            return Cls::space;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
            return Cls::letter;
        if (c >= '0' && c <= '9')
            return Cls::number;
        return Cls::other;
    }
    if (c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
        c == 0x202F || c == 0x205F || c == 0x3000)
        return Cls::space;
    // Must come before the symbol ranges below, because superscripts and fractions such as U+00B2
    // also lie within 0xA1 to 0xBF.
    if ((c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9) || (c >= 0x0966 && c <= 0x096F) ||
        (c >= 0xFF10 && c <= 0xFF19) || c == 0xB2 || c == 0xB3 || c == 0xB9 || (c >= 0xBC && c <= 0xBE) ||
        (c >= 0x2070 && c <= 0x2089) || (c >= 0x2150 && c <= 0x218B) || (c >= 0x2460 && c <= 0x249B))
        return Cls::number;
    if ((c >= 0xA1 && c <= 0xBF && c != 0xAA && c != 0xB5 && c != 0xBA) || c == 0xD7 || c == 0xF7 ||
        (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E) || (c >= 0x20A0 && c <= 0x20CF) ||
        (c >= 0x2100 && c <= 0x214F && c != 0x2102 && c != 0x2107 && !(c >= 0x210A && c <= 0x2113) && c != 0x2115 &&
         !(c >= 0x2119 && c <= 0x211D) && c != 0x2124 && c != 0x2126 && c != 0x2128 && !(c >= 0x212A && c <= 0x212D) &&
         !(c >= 0x212F && c <= 0x2139)) ||
        (c >= 0x2190 && c <= 0x2BFF) || (c >= 0x3001 && c <= 0x3004) || (c >= 0x3008 && c <= 0x3020) || c == 0x3030 ||
        c == 0x303D || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFF1A && c <= 0xFF20) ||
        (c >= 0xFF3B && c <= 0xFF40) || (c >= 0xFF5B && c <= 0xFF65) || (c >= 0x1F000 && c <= 0x1FAFF) ||
        (c >= 0x0300 && c <= 0x036F))
        return Cls::other;
    // Whatever is not listed counts as a letter, which covers the many alphabets and ideographs. A
    // wrong class only moves a piece boundary; no text is lost.
    return Cls::letter;
}

// Each invalid stretch becomes one U+FFFD, so encoding malformed input does not preserve its
// original bytes.
std::vector<char32_t> to_code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (size_t i = 0; i < s.size();) {
        char32_t cp;
        size_t bad;
        size_t n = utf8_next(s, i, cp, bad);
        if (n == 0) {
            out.push_back(0xFFFD);
            i += bad;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

// Splits text like the GPT-2 pattern
// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
std::vector<std::u32string> pre_tokenize(const std::vector<char32_t>& t) {
    // The pieces are consecutive and cover the whole input, and every round consumes at least one
    // character. "don't" gives "don" and "'t".
    std::vector<std::u32string> pieces;
    const size_t n = t.size();
    size_t i = 0;
    while (i < n) {
        // Contractions are tried only where a piece starts and match lower case only. An
        // apostrophe that matches none falls through and is treated as a symbol.
        if (t[i] == '\'' && i + 1 < n) {
            static const char* const contractions[] = {"re", "ve", "ll", "s", "t", "m", "d"};
            bool matched = false;
            for (const char* c : contractions) {
                size_t len = std::char_traits<char>::length(c);
                if (i + len < n + 0 && i + 1 + len <= n) {
                    bool ok = true;
                    for (size_t k = 0; k < len; ++k)
                        ok = ok && t[i + 1 + k] == static_cast<char32_t>(c[k]);
                    if (ok) {
                        pieces.emplace_back(t.begin() + i, t.begin() + i + 1 + len);
                        i += 1 + len;
                        matched = true;
                        break;
                    }
                }
            }
            if (matched)
                continue;
        }
        size_t j = i;
        // A single plain space is attached to the run that follows it, as in " word". Tabs and
        // line breaks are never attached this way.
        if (t[j] == ' ' && j + 1 < n && classify(t[j + 1]) != Cls::space)
            ++j;
        const Cls c = classify(t[j]);
        if (c != Cls::space) {
            size_t k = j;
            while (k < n && classify(t[k]) == c)
                ++k;
            pieces.emplace_back(t.begin() + i, t.begin() + k);
            i = k;
            continue;
        }
        size_t k = i;
        while (k < n && classify(t[k]) == Cls::space)
            ++k;
        // For "a  b" the two spaces give one piece " ", and the second space joins the next piece
        // as " b". Whitespace at the end of the text stays whole, as does a single whitespace
        // character.
        if (k < n && k - i > 1)
            --k; // leave one space for the following word
        pieces.emplace_back(t.begin() + i, t.begin() + k);
        i = k;
    }
    return pieces;
}

} // namespace

Tokenizer::Tokenizer(std::vector<std::string> tokens, std::vector<std::string> merges) : _tokens(std::move(tokens)) {
    _index.reserve(_tokens.size());
    // emplace keeps the existing entry, so a repeated string resolves to its lowest id; in the
    // same way a repeated merge keeps its best rank.
    for (size_t i = 0; i < _tokens.size(); ++i)
        _index.emplace(_tokens[i], static_cast<int>(i));
    for (size_t i = 0; i < merges.size(); ++i)
        _merge_rank.emplace(merges[i], static_cast<int>(i));
    // Returns the id of the first name present, which allows for vocabularies that spell a token
    // differently. If none exists, the error names only the first.
    auto need = [&](std::initializer_list<const char*> names) {
        for (const char* n : names)
            if (auto id = token_to_id(n))
                return *id;
        throw AsrError(std::string("vocabulary has no ") + *names.begin() + " token");
    };
    _eot = need({"<|endoftext|>"});
    _sot = need({"<|startoftranscript|>"});
    _translate = need({"<|translate|>"});
    _transcribe = need({"<|transcribe|>"});
    _sot_lm = need({"<|startoflm|>"});
    _sot_prev = need({"<|startofprev|>"});
    _no_speech = need({"<|nospeech|>", "<|nocaptions|>"});
    _no_timestamps = need({"<|notimestamps|>"});
    // Language ids are taken to lie strictly between _sot and _translate, and timestamps after
    // _no_timestamps. This check also keeps the loop below inside _tokens.
    if (!(_sot < _translate && _translate < _no_timestamps && _no_timestamps < size()))
        throw AsrError("vocabulary has its special tokens in an unexpected order");
    // Every id in this range must look like "<|xx|>", since a code's index must equal id - _sot -
    // 1. Removing two characters at each end turns "<|en|>" into "en"; the minimum length of 5
    // leaves at least one character.
    for (int id = _sot + 1; id < _translate; ++id) {
        const std::string& s = _tokens[id];
        if (s.size() < 5 || s.compare(0, 2, "<|") != 0 || s.compare(s.size() - 2, 2, "|>") != 0)
            throw AsrError("vocabulary token " + std::to_string(id) + " should be a language token");
        _language_codes.push_back(s.substr(2, s.size() - 4));
    }
}

std::optional<int> Tokenizer::language_token(std::string_view code) const {
    for (size_t i = 0; i < _language_codes.size(); ++i)
        if (_language_codes[i] == code)
            return _sot + 1 + static_cast<int>(i);
    return std::nullopt;
}

std::optional<std::string> Tokenizer::language_code(int id) const {
    // The reverse of language_token: if _sot were 100, id 102 would give index 1, the second code.
    const int i = id - _sot - 1;
    if (i < 0 || i >= static_cast<int>(_language_codes.size()))
        return std::nullopt;
    return _language_codes[i];
}

const std::string& Tokenizer::token(int id) const {
    if (id < 0 || id >= size())
        throw AsrError("token id " + std::to_string(id) + " outside the vocabulary of " + std::to_string(size()));
    return _tokens[id];
}

std::optional<int> Tokenizer::token_to_id(std::string_view token) const {
    auto it = _index.find(std::string(token));
    if (it == _index.end())
        return std::nullopt;
    return it->second;
}

std::string Tokenizer::decode(std::span<const int> ids) const {
    const ByteMap& map = byte_map();
    std::string bytes;
    for (int id : ids) {
        // Ids from _eot upward are special or timestamp tokens with no text. Negative and
        // out-of-range ids are skipped too, whereas token() throws for them.
        if (id < 0 || id >= _eot || id >= size())
            continue;
        const std::string& tok = _tokens[id];
        for (size_t i = 0; i < tok.size();) {
            char32_t cp;
            size_t bad;
            size_t n = utf8_next(tok, i, cp, bad);
            if (n == 0) {
                bytes.append(tok, i, bad);
                i += bad;
                continue;
            }
            // "Ġthe" becomes " the": Ġ maps back to byte 32 and the letters to themselves.
            const int b = map.to_byte(cp);
            if (b >= 0)
                bytes += static_cast<char>(b);
            else
                bytes.append(tok, i, n);
            i += n;
        }
    }
    // Lossy UTF-8: each maximal invalid subpart becomes U+FFFD.
    std::string out;
    // Validation runs on the joined bytes, not token by token, because one character's bytes may
    // be spread over several tokens.
    for (size_t i = 0; i < bytes.size();) {
        char32_t cp;
        size_t bad;
        size_t n = utf8_next(bytes, i, cp, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes, i, n);
            i += n;
        }
    }
    return out;
}

// Empty text gives an empty list. Special-token strings get no special treatment and are split
// like ordinary text.
std::vector<int> Tokenizer::encode(std::string_view text) const {
    if (_merge_rank.empty())
        throw AsrError("cannot encode text: the model directory has no tokenizer.json");
    const ByteMap& map = byte_map();
    std::vector<int> ids;
    for (const std::u32string& piece : pre_tokenize(to_code_points(text))) {
        std::string utf8;
        for (char32_t c : piece)
            append_utf8(utf8, c);
        std::vector<std::string> word;
        for (unsigned char b : utf8)
            word.push_back(map.to_str[b]);
        // Each round finds the adjacent pair with the lowest rank and joins it everywhere. With "u
        // g" at rank 0 and "h ug" at rank 1, h u g becomes h ug and then hug. It ends when one
        // symbol is left or no pair has a rule.
        while (word.size() > 1) {
            int best = INT_MAX;
            size_t at = 0;
            for (size_t k = 0; k + 1 < word.size(); ++k) {
                // The space is an unambiguous separator, because a space byte inside a symbol has
                // already been mapped to Ġ.
                auto it = _merge_rank.find(word[k] + " " + word[k + 1]);
                if (it != _merge_rank.end() && it->second < best) {
                    best = it->second;
                    at = k;
                }
            }
            if (best == INT_MAX)
                break;
            const std::string a = word[at], b = word[at + 1];
            std::vector<std::string> next;
            for (size_t k = 0; k < word.size(); ++k) {
                if (k + 1 < word.size() && word[k] == a && word[k + 1] == b) {
                    next.push_back(a + b);
                    // Steps over the right half just joined, so pairs do not overlap: a a a with
                    // the pair a a becomes aa a.
                    ++k;
                } else {
                    next.push_back(word[k]);
                }
            }
            word = std::move(next);
        }
        for (const auto& sym : word) {
            // A symbol missing from the vocabulary is an error, so text is never dropped silently.
            auto id = token_to_id(sym);
            if (!id)
                throw AsrError("cannot encode text: no token for '" + sym + "'");
            ids.push_back(*id);
        }
    }
    return ids;
}

std::vector<int> Tokenizer::non_speech_tokens() const {
    std::vector<std::string> symbols;
    for (const char* s :
         {"\"",  "#",  "(",  ")",  "*",   "+",  "/",  ":",   ";",   "<",  "=",  ">",  "@",  "[",   "\\",  "]",
          "^",   "_",  "`",  "{",  "|",   "}",  "~",  "「",  "」",  "『", "』", "<<", ">>", "<<<", ">>>", "--",
          "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{", "}}", "♪♪",  "♪♪♪"})
        symbols.emplace_back(s);
    const std::set<std::string> misc = {"♩", "♪", "♫", "♬", "♭", "♮", "♯"};
    for (const auto& m : misc)
        symbols.push_back(m);
    // These two contribute their first token whatever the length of the encoding. at(0) cannot
    // fail, since non-empty text gives at least one id.
    std::set<int> result = {encode(" -").at(0), encode(" '").at(0)};
    // Each symbol is tried with and without a leading space, and normally counts only if it is a
    // single token, as suppressing the first of several would block unrelated text. The notes in
    // misc are the exception: their first token is added even when their three UTF-8 bytes are
    // split.
    for (const auto& s : symbols)
        for (const auto& tokens : {encode(s), encode(" " + s)})
            if (!tokens.empty() && (tokens.size() == 1 || misc.count(s)))
                result.insert(tokens[0]);
    // The set has already removed duplicates, so the ids come out unique and in ascending order.
    return {result.begin(), result.end()};
}

} // namespace tessivo::asr
