#pragma once

#include <string>
#include <vector>

namespace tessivo::test {

// One string of the delivery table: what every text path must deliver byte
// for byte.
struct DeliveryString {
    const char* name;
    std::string text;
};

// ASCII, accents, quotes, Cyrillic, Greek, CJK, emoji, right-to-left with
// marks, combining marks, leading dashes, shell characters, tabs and
// newlines, 2 kB of ASCII and 10 kB of mixed text.
const std::vector<DeliveryString>& delivery_strings();

} // namespace tessivo::test
