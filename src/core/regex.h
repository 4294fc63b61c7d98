#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessivo {

// A compiled PCRE2 pattern over UTF-8 text. Always UTF mode; text that is not
// valid UTF-8 is searched, never rejected. Immutable once built: share it
// across threads freely.
class Regex {
public:
    enum Flags : std::uint32_t {
        none = 0,
        caseless = 1u << 0, // Unicode case folding
        ucp = 1u << 1,      // \b, \w, \s by Unicode properties
    };

    // Throws tessivo::Error with PCRE2's message when the pattern is invalid.
    explicit Regex(const std::string& pattern, std::uint32_t flags = none);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    // True when the pattern matches anywhere in `text`.
    bool search(std::string_view text) const;

    // Every non-overlapping match, left to right, replaced by what `replace`
    // returns for it.
    std::string replace_all(std::string_view text, const std::function<std::string(std::string_view)>& replace) const;
    // The same with a fixed replacement (taken literally).
    std::string replace_all(std::string_view text, const std::string& replacement) const;

    // `text` as a pattern that matches exactly itself.
    static std::string escape(std::string_view text);

private:
    struct Code;
    std::unique_ptr<Code> _code;
};

} // namespace tessivo
