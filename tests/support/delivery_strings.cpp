/*
 * Builds the table of strings that text delivery is tested with, from plain ASCII to a 10 kB mix
 * of scripts. The long mixed entry is generated by a helper, and the table is built once, on the
 * first call.
 */
#include "support/delivery_strings.h"

#include <iterator>

namespace tessivo::test {

namespace {

// Adds whole pieces in rotation until the size is reached, so no UTF-8 sequence is cut and the
// result can run slightly past bytes.
std::string mixed_text(size_t bytes) {
    const std::string pieces[] = {
        "Plain words, ", "Grüße „zitiert“ ", "Привет ",       "Καλημέρα ",          "你好 ", "こんにちは ", "🎉 ",
        "שלום ",         "e\u0301 ",         "$(id) `x` \\ ", "tab\tand\nnew line "};
    std::string text;
    for (size_t i = 0; text.size() < bytes; ++i)
        text += pieces[i % std::size(pieces)];
    return text;
}

} // namespace

const std::vector<DeliveryString>& delivery_strings() {
    // Being static, the table keeps returned references valid. In the 2 kB entry a 40-character
    // phrase replaces 40 characters, so the length stays 2000.
    static const std::vector<DeliveryString> table = {
        {"ASCII", "The quick brown fox jumps over the lazy dog 0123456789."},
        {"accented Latin", "café naïve résumé Ångström señor œuvre"},
        {"German", "Straße „Anführungszeichen“ und ‚halbe‘ über"},
        {"Cyrillic", "Привет, как дела? Ёлка"},
        {"Greek", "Καλημέρα κόσμε, ΑΒΓ"},
        {"Chinese and Japanese", "你好世界 こんにちは カタカナ 漢字"},
        {"emoji", "emoji 🎉 party 👍🏽 done"},
        {"right-to-left with marks", "שלום \u200Fעולם\u200E and مرحبا"},
        {"combining", "e\u0301 a\u0308 n\u0303 o\u0323\u0302"},
        {"leading dash", "-n leading dash"},
        {"--help", "--help"},
        {"shell characters", "$(id) `whoami` 'single' \"double\" back\\slash; rm -rf ~ && echo $HOME | cat"},
        {"tabs and newlines", "col1\tcol2\tcol3\nsecond line\n\nafter an empty line"},
        {"2 kB of ASCII", std::string(2000, 'x').replace(0, 40, "a long text that is faster to paste now ")},
        {"10 kB mixed", mixed_text(10 * 1024)},
    };
    return table;
}

} // namespace tessivo::test
