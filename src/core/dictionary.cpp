/*
 * Holds an ordered list of word corrections, loads and saves it as one JSON object, and applies it
 * to text. The vector keeps the pairs in order and the map gives each wrong form's place in it, so
 * a change to one has to be matched in the other. load passes the members of the object through
 * Dictionary::set, and save writes the pairs back in list order. apply runs the pairs one after
 * another over the same string, casing each replacement after the text it matched.
 */
#include "core/dictionary.h"

#include "core/json_file.h"
#include "core/logging.h"
#include "core/regex.h"
#include "core/user_paths.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <memory>

namespace tessivo {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Going through set means a repeated wrong form keeps its first place and takes the last right
// form: {a,b}, {c,d}, {a,e} gives a->e, c->d.
Dictionary::Dictionary(std::initializer_list<Pair> pairs) {
    for (const auto& [wrong, right] : pairs) {
        set(wrong, right);
    }
}

void Dictionary::set(const std::string& wrong, const std::string& right) {
    // The size before the append is the place the new pair will get, so this has to run before
    // emplace_back.
    auto [at, fresh] = _index.try_emplace(wrong, _pairs.size());
    if (!fresh) {
        _pairs[at->second].second = right;
        return;
    }
    _pairs.emplace_back(wrong, right);
}

bool Dictionary::erase(const std::string& wrong) {
    auto at = _index.find(wrong);
    if (at == _index.end()) {
        return false;
    }
    // Copied out first, because erasing the map entry invalidates the iterator.
    const size_t place = at->second;
    _index.erase(at);
    _pairs.erase(_pairs.begin() + static_cast<std::ptrdiff_t>(place));
    // Every pair behind the gap has moved down one place: with a, b, c and b erased, c goes from 2
    // to 1.
    for (size_t i = place; i < _pairs.size(); ++i) {
        _index[_pairs[i].first] = i;
    }
    return true;
}

// Compares the exact bytes, so case matters here, unlike in apply. The pointer leads into the
// vector and may dangle after the next set, erase or clear.
const std::string* Dictionary::find(const std::string& wrong) const {
    auto at = _index.find(wrong);
    return at == _index.end() ? nullptr : &_pairs[at->second].second;
}

namespace dictionary {

namespace {

std::shared_ptr<spdlog::logger> log() {
    return logging::get("tessivo.dictionary");
}

// ---- Unicode case rules (the replacement is cased after the matched text) ----

std::vector<UChar32> code_points(const std::string& text) {
    std::vector<UChar32> out;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c = 0;
        // Advances i past one code point and gives a negative value for malformed bytes. These
        // become U+FFFD, which has no case and so does not sway the checks below.
        U8_NEXT(s, i, n, c);
        out.push_back(c < 0 ? 0xFFFD : c);
    }
    return out;
}

bool is_lower_or_title(UChar32 c) {
    return u_isULowercase(c) || u_istitle(c);
}

// At least one cased letter, and every cased letter upper case.
bool all_upper(const std::string& text) {
    bool cased = false;
    for (UChar32 c : code_points(text)) {
        if (is_lower_or_title(c)) {
            return false;
        }
        cased = cased || u_isUUppercase(c);
    }
    return cased;
}

bool starts_upper(const std::string& text) {
    auto cps = code_points(text);
    return !cps.empty() && u_isUUppercase(cps.front()) && !is_lower_or_title(cps.front());
}

// Full Unicode upper-casing (ß becomes SS), root locale.
std::string to_upper(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    u_strFromUTF8WithSub(nullptr, 0, &len16, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    // The measuring call reports a buffer overflow by design, and ICU functions do nothing when
    // handed a failed status, so it is reset before the real conversion.
    status = U_ZERO_ERROR;
    std::u16string utf16(static_cast<size_t>(len16), u'\0');
    u_strFromUTF8WithSub(utf16.data(), len16, nullptr, text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr,
                         &status);
    // Upper-casing can lengthen text, at most to three UTF-16 units for one, hence the factor.
    std::u16string upper(utf16.size() * 3 + 4, u'\0');
    status = U_ZERO_ERROR;
    int32_t up_len = u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), utf16.data(), len16, "", &status);
    if (U_FAILURE(status)) {
        return text;
    }
    // One UTF-16 unit needs at most three bytes in UTF-8; a surrogate pair needs four for its two
    // units.
    std::string out(static_cast<size_t>(up_len) * 3 + 4, '\0');
    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, upper.data(), up_len, &status);
    if (U_FAILURE(status)) {
        return text;
    }
    out.resize(static_cast<size_t>(out_len));
    return out;
}

// Works on the first code point, not the first byte: for "été" i ends at 2. The rest keeps its own
// case.
std::string upper_first(const std::string& text) {
    if (text.empty()) {
        return text;
    }
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
    return to_upper(text.substr(0, static_cast<size_t>(i))) + text.substr(static_cast<size_t>(i));
}

// With "color" as the right form, COLOUR gives COLOR, Colour gives Color and colour gives color.
// All-upper is tested first because such a match also starts with a capital; a lone capital letter
// therefore upper-cases the whole replacement.
std::string cased_like(const std::string& right, const std::string& matched) {
    if (all_upper(matched)) {
        return to_upper(right);
    }
    if (starts_upper(matched)) {
        return upper_first(right);
    }
    return right;
}

std::string replace_word(const std::string& text, const std::string& wrong, const std::string& right) {
    // A word boundary, the wrong form taken literally, a word boundary.
    const Regex word("\\b" + Regex::escape(wrong) + "\\b", Regex::caseless | Regex::ucp);
    return word.replace_all(text, [&](std::string_view matched) { return cased_like(right, std::string(matched)); });
}

// A value that is not a string is kept as its JSON text, so the number 5 becomes "5" and is saved
// as a string next time.
std::string as_text(const json& v) {
    if (v.is_string()) {
        return v.get<std::string>();
    }
    return json_file::dump(v, json_file::NonAscii::kept);
}

} // namespace

fs::path dictionary_path() {
    return user_data_dir() / DICTIONARY_FILE_NAME;
}

Dictionary load() {
    Dictionary out;
    try {
        fs::path path = dictionary_path();
        ensure_dir(path.parent_path());
        auto doc = json_file::read(path);
        if (!doc) {
            return out;
        }
        if (!doc->is_object()) {
            json_file::mark_unreadable(path); // nothing usable, but keep it when it is replaced
            return out;
        }
        for (const auto& [wrong, right] : doc->items()) {
            out.set(wrong, as_text(right));
        }
    } catch (const std::exception& e) {
        log()->warn("Failed to load dictionary: {}", e.what());
        // Starts afresh rather than returning out, which may hold only part of the entries.
        return Dictionary{};
    }
    return out;
}

void save(const Dictionary& corrections) {
    try {
        fs::path path = dictionary_path();
        ensure_dir(path.parent_path());
        // A default json value is null; the explicit object lets an empty dictionary be read back
        // as an object by load.
        json doc = json::object();
        for (const auto& [wrong, right] : corrections) {
            json_file::append_member(doc, wrong, right); // the wrong forms are distinct
        }
        json_file::write(path, doc, json_file::NonAscii::kept);
        log()->debug("Dictionary saved ({} entries)", corrections.size());
    } catch (const std::exception& e) {
        log()->warn("Failed to save dictionary: {}", e.what());
    }
}

std::string apply(const std::string& text, const Dictionary& corrections) {
    if (text.empty() || corrections.empty()) {
        return text;
    }
    std::string out = text;
    // Each pair works on the result of those before it: a->b followed by b->c turns "a" into "c".
    for (const auto& [wrong, right] : corrections) {
        // An empty wrong form would leave a pattern of bare word boundaries and insert the
        // replacement at each of them.
        if (wrong.empty()) {
            continue;
        }
        try {
            out = replace_word(out, wrong, right);
        } catch (const std::exception& e) {
            log()->debug("Skipping a correction that cannot be matched: {}", e.what()); // not valid UTF-8
        }
    }
    return out;
}

} // namespace dictionary

} // namespace tessivo
