// Tokenizer on the vocabularies of the reference model directories (v2: 51865, v3: 51866 tokens).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "asr/model/model_directory.h"
#include "asr/model/tokenizer.h"
#include "asr/whisper_runtime.h"

namespace fs = std::filesystem;
using namespace tessivo::asr;

namespace {

// Checks special-token ids, byte-level decoding, replacement of malformed UTF-8 and encoding
// against vocabularies read from disk, plus one in-memory vocabulary that construction must
// reject. The root directory comes from an environment variable; when it is unset the path is
// empty and joins on it are relative to the working directory. The fixture probes for a model
// directory before each of its tests and skips when it is absent, so the loading helper can assume
// the data is there. Loaded tokenizers are kept in a static cache and shared between tests by
// const reference.
fs::path golden() {
    const char* v = std::getenv("TESSIVO_ASR_GOLDEN_DIR");
    return v ? fs::path(v) : fs::path();
}

const Tokenizer& tokenizer(const std::string& model) {
    // Tests hold the returned reference while other models may be loaded; std::map leaves
    // references to existing elements valid on insertion, which a vector or a rehash-free
    // assumption would not give.
    static std::map<std::string, Tokenizer> cache;
    auto it = cache.find(model);
    if (it == cache.end()) {
        const fs::path dir = golden() / model / "model";
        it = cache.emplace(model, Tokenizer(read_vocabulary(dir), read_merges(dir))).first;
    }
    return it->second;
}

class TokenizerTest : public ::testing::Test {
protected:
    // Only the g1 directory is probed and stands for the whole set; the layout test also reads g2
    // and g3.
    void SetUp() override {
        if (!fs::exists(golden() / "g1-f16-v2txt-80mel-d64" / "model"))
            GTEST_SKIP() << "reference model directories not available";
    }
};

TEST_F(TokenizerTest, SpecialTokensFollowBothVocabularyLayouts) {
    // Expected ids per model. Languages follow sot directly, so translate = sot + 1 + languages:
    // 50258 + 1 + 99 = 50358, and with 100 languages 50359. The extra language shifts the ids
    // after it by one.
    struct Row {
        const char* model;
        int eot, sot, translate, transcribe, sot_prev, no_speech, no_timestamps, languages;
    };
    for (const Row& r : {Row{"g1-f16-v2txt-80mel-d64", 50257, 50258, 50358, 50359, 50361, 50362, 50363, 99},
                         Row{"g3-f32-v2json-80mel-d64", 50257, 50258, 50358, 50359, 50361, 50362, 50363, 99},
                         Row{"g2-int8-v3json-128mel-d128", 50257, 50258, 50359, 50360, 50362, 50363, 50364, 100}}) {
        SCOPED_TRACE(r.model);
        const Tokenizer& t = tokenizer(r.model);
        EXPECT_EQ(t.eot(), r.eot);
        EXPECT_EQ(t.sot(), r.sot);
        EXPECT_EQ(t.translate(), r.translate);
        EXPECT_EQ(t.transcribe(), r.transcribe);
        EXPECT_EQ(t.sot_prev(), r.sot_prev);
        EXPECT_EQ(t.no_speech(), r.no_speech);
        EXPECT_EQ(t.no_timestamps(), r.no_timestamps);
        EXPECT_EQ(static_cast<int>(t.language_codes().size()), r.languages);
        EXPECT_EQ(t.language_token("en"), r.sot + 1);
        EXPECT_EQ(t.language_code(r.sot + 3), "de");
        EXPECT_EQ(t.token(t.timestamp_begin()), "<|0.00|>");
        EXPECT_EQ(t.token(t.timestamp_end()), "<|30.00|>");
        EXPECT_TRUE(t.is_timestamp(t.timestamp_begin() + 50));
        // Guards the lower edge of the range: the no-timestamps marker must not count as a
        // timestamp.
        EXPECT_FALSE(t.is_timestamp(t.no_timestamps()));
        EXPECT_EQ(t.token(50256), "") << "the empty token marks a multilingual vocabulary";
    }
    EXPECT_EQ(tokenizer("g2-int8-v3json-128mel-d128").language_codes().back(), "yue");
}

TEST_F(TokenizerTest, DecodeJoinsCharactersSplitAcrossTokens) {
    const Tokenizer& t = tokenizer("g1-f16-v2txt-80mel-d64");
    // "é" = C3 A9; byte-level tokens "Ã" (U+00C3) and "©" (U+00A9) are one byte each.
    const int c3 = t.token_to_id("\xC3\x83").value(), a9 = t.token_to_id("\xC2\xA9").value();
    const std::vector<int> split = {c3, a9};
    EXPECT_EQ(t.decode(split), "\xC3\xA9");
    const std::vector<int> half = {c3};
    EXPECT_EQ(t.decode(half), "\xEF\xBF\xBD") << "an incomplete character becomes U+FFFD";
    // specials and timestamps are dropped
    const std::vector<int> with_specials = {t.sot(), c3, t.timestamp_begin(), a9, t.eot()};
    // The dropped specials include a timestamp between the two halves, so the bytes must still be
    // joined across it.
    EXPECT_EQ(t.decode(with_specials), "\xC3\xA9");
    const int space_the = t.token_to_id("\xC4\xA0the").value();
    const std::vector<int> word = {space_the};
    EXPECT_EQ(t.decode(word), " the");
}

// The byte-level token of one byte: GPT-2's printable bytes stand for themselves, the others for
// U+0100 upwards in byte order.
int byte_token(const Tokenizer& t, int b) {
    // Byte 173, the soft hyphen, is left out along with control bytes, space and 127 to 160.
    const auto direct = [](int x) { return (x >= 33 && x <= 126) || (x >= 161 && x <= 172) || x >= 174; };
    int cp = b;
    if (!direct(b)) {
        cp = 256;
        // Counts the remapped bytes below b. For 0x80 these are 0 to 32 and 127, 34 in total,
        // giving U+0122.
        for (int x = 0; x < b; ++x)
            cp += direct(x) ? 0 : 1;
    }
    std::string utf8;
    if (cp < 0x80)
        utf8 += static_cast<char>(cp);
    else {
        // Two bytes are enough, as the largest code point is 256 + 67 = 323, for byte 173.
        utf8 += static_cast<char>(0xC0 | (cp >> 6));
        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return t.token_to_id(utf8).value();
}

// Bytes that are not well-formed UTF-8 become one U+FFFD per maximal invalid prefix; the rest is
// kept.
TEST_F(TokenizerTest, DecodeReplacesEachMalformedSequence) {
    const Tokenizer& t = tokenizer("g1-f16-v2txt-80mel-d64");
    const std::string fffd = "\xEF\xBF\xBD";
    // Some literals are split because a hex escape takes every hex digit after it, so a following
    // A would be absorbed.
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},        // U+1F600, four bytes
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},                // U+20AC, three bytes
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},        // U+10FFFF, the last code point
        {"\xC0\xAF", fffd + fffd},                       // overlong two bytes
        {"\xE0\x80\xAF", fffd + fffd + fffd},            // overlong three bytes
        {"\xF0\x8F\xBF\xBF", fffd + fffd + fffd + fffd}, // overlong four bytes
        {"\xED\xA0\x80", fffd + fffd + fffd},            // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\xF5\x80", fffd + fffd},                       // no such lead byte
        {"\xF0\x9F\x98"
         "A",
         fffd + "A"}, // cut short: one U+FFFD for the three bytes
        {"\xE2\x82"
         "\xC3\xA9",
         fffd + "\xC3\xA9"}, // cut short by the next character
        {"\x80"
         "A\xBF",
         fffd + "A" + fffd}, // continuation bytes alone
    };
    for (const auto& c : cases) {
        std::vector<int> ids;
        // Unsigned matters: where char is signed, bytes from 0x80 up would reach byte_token as
        // negative numbers and map wrongly.
        for (unsigned char b : c.bytes)
            ids.push_back(byte_token(t, b));
        EXPECT_EQ(t.decode(ids), c.text) << testing::PrintToString(c.bytes);
    }
}

TEST_F(TokenizerTest, EncodeRoundTripsAndMatchesTheNonSpeechList) {
    const Tokenizer& t = tokenizer("g1-f16-v2txt-80mel-d64");
    ASSERT_TRUE(t.can_encode());
    for (const std::string s :
         {" Hello world, it's 2024!", " Grüße aus Köln — ça va?", " 你好，世界", "  two  spaces\n"}) {
        auto ids = t.encode(s);
        EXPECT_EQ(t.decode(ids), s);
    }
    // One id shows that merges are applied; unmerged, the text would be six byte tokens.
    const std::vector<int> hello = t.encode(" hello");
    EXPECT_EQ(hello.size(), 1u);

    // config suppress_ids = the non-speech ids + sot, startoflm, startofprev, nocaptions
    std::ifstream in(golden() / "g1-f16-v2txt-80mel-d64" / "model" / "config.json");
    std::vector<int> expect = nlohmann::json::parse(in)["suppress_ids"];
    std::erase_if(expect, [&](int id) { return id >= t.eot(); });
    // Vector equality depends on order, so non_speech_tokens() has to return ascending ids.
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(t.non_speech_tokens(), expect);
    EXPECT_EQ(expect.size(), 82u);
}

// Uses no fixture, so it runs without the model directories.
TEST(TokenizerBuild, MissingSpecialTokenIsAnError) {
    std::vector<std::string> tokens = {"a", "b", "<|endoftext|>"};
    try {
        Tokenizer t(tokens, {});
        FAIL() << "expected an error";
    } catch (const AsrError& e) {
        // The message must name the absent token, not just report a failure.
        EXPECT_NE(std::string(e.what()).find("<|startoftranscript|>"), std::string::npos) << e.what();
    }
}

} // namespace
