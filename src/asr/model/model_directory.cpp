/*
 * Reads a model folder's JSON and text files into plain structures, turning bad content into
 * AsrError with the path in the message. File contents pass through one bounded reader, and JSON
 * also gets a nesting check before it is parsed. Optional files that are absent leave defaults or
 * an empty list, whereas a vocabulary is required. The token list read here can be passed on to
 * the merges reader, which uses it to confirm that both files describe the same tokens.
 */
#include "asr/model/model_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "asr/errno_text.h"
#include "asr/whisper_runtime.h"

namespace tessivo::asr {

namespace {

// More mel bands than any Whisper model uses (80 or 128).
constexpr std::int64_t MAX_FEATURE_SIZE = 1024;

// The largest text file of a model folder this reader accepts (the biggest
// real one, tokenizer.json of the multilingual models, is about 2.5 MB).
constexpr std::uint64_t MAX_TEXT_FILE_BYTES = std::uint64_t{64} << 20;
// The deepest nesting a model folder's JSON may have (real files: 4 levels).
constexpr int MAX_JSON_DEPTH = 64;

// A regular file of at most MAX_TEXT_FILE_BYTES, read whole. A FIFO or a
// device is refused without waiting on it or reading it.
std::string slurp(const std::filesystem::path& p) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_CLOEXEC
    // keeps the descriptor out of programs started by exec.
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw AsrError(p.string() + ": cannot read: " + errno_text(errno));
    struct stat st {};
    // The check is made on the open descriptor rather than the path, so it describes the very file
    // that will be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw AsrError(p.string() + ": not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) > MAX_TEXT_FILE_BYTES) {
        ::close(fd);
        throw AsrError(p.string() + ": larger than " + std::to_string(MAX_TEXT_FILE_BYTES) + " bytes");
    }
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // The message is taken before close, which may itself change errno.
            const std::string why = errno_text(errno);
            ::close(fd);
            throw AsrError(p.string() + ": cannot read: " + why);
        }
        if (got == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
        // Checked again while reading, because the file can grow after fstat reported its size.
        if (out.size() > MAX_TEXT_FILE_BYTES) {
            ::close(fd);
            throw AsrError(p.string() + ": larger than " + std::to_string(MAX_TEXT_FILE_BYTES) + " bytes");
        }
    }
    ::close(fd);
    return out;
}

// Where nesting first goes deeper than MAX_JSON_DEPTH (brackets in strings
// do not count), or npos.
std::size_t too_deep_at(const std::string& text) {
    // Only counts depth; mismatched or unclosed brackets are left for the parser to report. The
    // 64th open level is accepted, and the 65th returns the offset of its bracket.
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (in_string) {
            // Skips the escaped character, so that \" does not end the string and a bracket after
            // it is not counted.
            if (ch == '\\')
                ++i;
            else if (ch == '"')
                in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == '[' || ch == '{') {
            if (++depth > MAX_JSON_DEPTH)
                return i;
        } else if (ch == ']' || ch == '}') {
            --depth;
        }
    }
    return std::string::npos;
}

nlohmann::json parse_json(const std::filesystem::path& p) {
    const std::string text = slurp(p);
    // Done before parsing, so that no value is built from overly deep text.
    if (const auto at = too_deep_at(text); at != std::string::npos)
        throw AsrError(p.string() + ": invalid JSON: nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                       " levels at byte " + std::to_string(at));
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Parser exceptions become AsrError, so callers need not know about the JSON library's own
        // types.
        throw AsrError(p.string() + ": invalid JSON: " + e.what());
    }
}

std::vector<int> int_list(const nlohmann::json& j, const char* key, const std::filesystem::path& p) {
    std::vector<int> out;
    // A missing key and an explicit null both give an empty list; any other non-array throws. The
    // contains test must come first, since operator[] on a const object requires the key to exist.
    if (!j.contains(key) || j[key].is_null())
        return out;
    if (!j[key].is_array())
        throw AsrError(p.string() + ": '" + key + "' should be a list of token ids");
    for (const auto& v : j[key]) {
        constexpr auto INT_LOW = std::numeric_limits<int>::min();
        constexpr auto INT_HIGH = std::numeric_limits<int>::max();
        // Unsigned values are compared as unsigned, because reading a very large one as int64
        // could wrap to a negative number and pass. So 3000000000 is refused, -1 is accepted, and
        // 1.0 is refused for being a float.
        const bool fits = v.is_number_unsigned() ? v.get<std::uint64_t>() <= std::uint64_t{INT_HIGH}
                          : v.is_number_integer()
                              ? v.get<std::int64_t>() >= INT_LOW && v.get<std::int64_t>() <= INT_HIGH
                              : false;
        if (!fits)
            throw AsrError(p.string() + ": '" + key + "' should be a list of token ids");
        out.push_back(v.get<int>());
    }
    return out;
}

} // namespace

ModelConfig read_model_config(const std::filesystem::path& dir) {
    ModelConfig c;
    const auto cfg = dir / "config.json";
    if (std::filesystem::exists(cfg)) {
        auto j = parse_json(cfg);
        if (!j.is_object())
            throw AsrError(cfg.string() + ": expected a JSON object");
        // Lets a caller tell a folder without config.json from one whose lists are simply empty.
        c.has_config = true;
        c.suppress_ids = int_list(j, "suppress_ids", cfg);
        c.suppress_ids_begin = int_list(j, "suppress_ids_begin", cfg);
        c.lang_ids = int_list(j, "lang_ids", cfg);
    }
    const auto pre = dir / "preprocessor_config.json";
    if (std::filesystem::exists(pre)) {
        auto j = parse_json(pre);
        // Unlike config.json, a file that is not an object, or lacks this key, is passed over and
        // leaves feature_size unset.
        if (j.is_object() && j.contains("feature_size")) {
            // Read wide and range-checked: 4294967376 must not wrap to 80.
            const auto& size = j["feature_size"];
            const bool in_range = size.is_number_unsigned()
                                      ? size.get<std::uint64_t>() <= std::uint64_t{MAX_FEATURE_SIZE}
                                      : size.is_number_integer() && size.get<std::int64_t>() <= MAX_FEATURE_SIZE;
            // in_range has to be tested first: it rules out non-integers and huge unsigned values
            // before the value is read as int64. The second test then refuses 0 and negative
            // numbers.
            if (!in_range || size.get<std::int64_t>() < 1)
                throw AsrError(pre.string() + ": 'feature_size' should be an integer from 1 to " +
                               std::to_string(MAX_FEATURE_SIZE));
            c.feature_size = size.get<int>();
        }
    }
    return c;
}

// A token's position in the result is its id, so neither branch may skip or reorder entries. Once
// vocabulary.json exists it is final: a malformed one throws instead of falling back to the text
// file.
std::vector<std::string> read_vocabulary(const std::filesystem::path& dir) {
    const auto json_path = dir / "vocabulary.json";
    if (std::filesystem::exists(json_path)) {
        auto j = parse_json(json_path);
        if (!j.is_array())
            throw AsrError(json_path.string() + ": expected a list of token strings");
        std::vector<std::string> out;
        out.reserve(j.size());
        for (const auto& v : j) {
            if (!v.is_string())
                throw AsrError(json_path.string() + ": expected a list of token strings");
            out.push_back(v.get<std::string>());
        }
        return out;
    }
    const auto txt = dir / "vocabulary.txt";
    if (!std::filesystem::exists(txt))
        throw AsrError(dir.string() + ": no vocabulary.json or vocabulary.txt");
    std::istringstream in(slurp(txt));
    std::vector<std::string> out;
    std::string line;
    // Empty lines are kept, as dropping one would shift the ids after it. "a\n\nb\n" gives three
    // tokens: a, the empty string and b; the final newline adds none.
    while (std::getline(in, line))
        out.push_back(line);
    // Carriage returns count as line endings only if every line has one; otherwise a token that
    // really ends in \r would lose it. A blank line in a CRLF file arrives as a lone \r, so it
    // meets the test too.
    const bool all_cr = !out.empty() && std::all_of(out.begin(), out.end(), [](const std::string& s) {
        return !s.empty() && s.back() == '\r';
    });
    if (all_cr)
        for (auto& s : out)
            s.pop_back();
    return out;
}

std::vector<std::string> read_merges(const std::filesystem::path& dir, const std::vector<std::string>* vocabulary) {
    const auto p = dir / "tokenizer.json";
    std::vector<std::string> out;
    if (!std::filesystem::exists(p))
        return out;
    auto j = parse_json(p);
    // A tokenizer without a merges entry is treated like an absent file and gives an empty list,
    // without checking the vocabulary. Testing each level with contains also stops operator[] from
    // inserting missing keys into j.
    if (!j.is_object() || !j.contains("model") || !j["model"].is_object() || !j["model"].contains("merges"))
        return out;
    // The comparison runs from the tokenizer's table to the vocabulary, so tokens found only in
    // the vocabulary raise no error.
    if (vocabulary && j["model"].contains("vocab") && j["model"]["vocab"].is_object()) {
        for (const auto& [token, id_value] : j["model"]["vocab"].items()) {
            if (!id_value.is_number_integer())
                throw AsrError(p.string() + ": 'model.vocab' maps '" + token + "' to a non-integer");
            const auto id = id_value.get<long long>();
            // The range tests come before the lookup, so an id outside the vocabulary is never
            // used as an index; the message below repeats them for the same reason.
            if (id < 0 || id >= static_cast<long long>(vocabulary->size()) ||
                (*vocabulary)[static_cast<std::size_t>(id)] != token)
                throw AsrError(p.string() + " does not match the model's vocabulary: it gives token '" + token +
                               "' the id " + std::to_string(id) + ", the vocabulary has " +
                               (id >= 0 && id < static_cast<long long>(vocabulary->size())
                                    ? "'" + (*vocabulary)[static_cast<std::size_t>(id)] + "' there"
                                    : std::to_string(vocabulary->size()) + " tokens"));
        }
    }
    const auto& merges = j["model"]["merges"];
    if (!merges.is_array())
        throw AsrError(p.string() + ": 'model.merges' should be a list");
    // Merges come as one string, "a b", or as a pair, ["a", "b"]; both end up as "a b". List order
    // is the merge rank, so an unexpected entry throws rather than being skipped.
    for (const auto& m : merges) {
        if (m.is_string())
            out.push_back(m.get<std::string>());
        else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string())
            out.push_back(m[0].get<std::string>() + " " + m[1].get<std::string>());
        else
            throw AsrError(p.string() + ": unexpected entry in 'model.merges'");
    }
    return out;
}

} // namespace tessivo::asr
