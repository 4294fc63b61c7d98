/*
 * Checks the text that json_writer produces for single values, through tables that pair a value
 * with its exact expected output. Numbers are also parsed back, so a short form that loses
 * precision fails.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tessivo {
namespace {

// The table pins both switches to exponent form: 0.0001 stays plain but 1e-05 does not, and
// 1234567890123456.0 stays plain but 1e16 becomes 1e+16.
TEST(JsonWriter, NumbersUseTheShortestForm) {
    const std::vector<std::pair<double, std::string>> cases{
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.8, "1.8"},
        {3.264, "3.264"},
        {100.0, "100.0"},
        {-2.5, "-2.5"},
        {0.0001, "0.0001"},
        {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},
        {1e16, "1e+16"},
        {1234567890123456.0, "1234567890123456.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {2.5e300, "2.5e+300"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(json_writer::number(value), text) << value;
        // Since -0.0 == 0.0, only the text comparison above checks the sign of zero.
        EXPECT_EQ(std::stod(text), value);
    }
}

TEST(JsonWriter, NumbersThatJsonCannotHoldAreZero) {
    EXPECT_EQ(json_writer::number(std::numeric_limits<double>::infinity()), "0.0");
    EXPECT_EQ(json_writer::number(std::numeric_limits<double>::quiet_NaN()), "0.0");
}

// Example for the pair: U+1F600 less 0x10000 is 0xF600, whose upper bits give d83d and lower ten
// bits de00.
TEST(JsonWriter, StringsArePlainAscii) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", R"("plain")"},
        {"say \"hi\"\n", R"("say \"hi\"\n")"},
        {"caf\xC3\xA9", R"("caf\u00e9")"},
        {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"}, // beyond 16 bits: a surrogate pair
        {"a\xFF"
         "b",
         R"("a\ufffdb")"}, // invalid UTF-8
    };
    for (const auto& [text, written] : cases) {
        EXPECT_EQ(json_writer::ascii_string(text), written) << written;
    }
}

} // namespace
} // namespace tessivo
