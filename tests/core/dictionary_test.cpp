/*
 * Checks corrections from three sides: applying them to text, keeping them in a JSON file, and
 * swapping them while another thread applies them. The apply tests compare a table of inputs with
 * expected texts. The file tests work in a TempHome, put a file or folder at dictionary_path()
 * where needed, then compare loaded pairs, raw bytes and captured log lines. A broken file or a
 * failed write has to end in one warning, not in an exception.
 */
#include "core/dictionary.h"
#include "core/file_io.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace fs = std::filesystem;
using namespace tessivo;

TEST(DictionaryApply, WholeWordsCaseRulesAndChaining) {
    struct Case {
        Dictionary corrections;
        const char* text;
        const char* expected;
    };
    // Pairs run one after the other over the result so far: alpha to beta, then beta to gamma,
    // turns "alpha beta" into "gamma gamma", while the reverse order stops at "beta". A match in
    // capitals gives a replacement in capitals, even for the single letter "I"; "Teh" only raises
    // the first letter, and "gitHub" takes the right form as written. A boundary needs a word
    // character on exactly one side, so "approx." matches before "5" but not before a space.
    const std::vector<Case> cases = {
        {{{"teh", "the"}}, "teh cat", "the cat"},
        {{{"teh", "the"}}, "Teh cat", "The cat"},
        {{{"teh", "the"}}, "TEH CAT", "THE CAT"},
        {{{"teh", "the"}}, "tehran teh_x xteh", "tehran teh_x xteh"}, // no word boundary
        {{{"teh", "the"}}, "teh, teh.teh!", "the, the.the!"},
        {{{"i", "eye"}}, "I said i", "EYE said eye"},
        {{{"github", "GitHub"}}, "GitHUB gitHub github GITHUB", "GitHub GitHub GitHub GITHUB"},
        {{{"um", ""}}, "so um yes", "so  yes"},
        {{{"approx.", "approximately"}}, "approx. 5", "approx. 5"},
        {{{"approx.", "approximately"}}, "approx.5", "approximately5"},
        {{{"alpha", "beta"}, {"beta", "gamma"}}, "alpha beta", "gamma gamma"},
        {{{"beta", "gamma"}, {"alpha", "beta"}}, "alpha", "beta"},
        {{{"a.c", "X"}}, "abc a.c", "abc X"},
        {{{"c++", "C plus plus"}}, "c++ c++x", "c++ C plus plusx"}, // boundary right after +
        {{{"(x)", "y"}}, "a(x)b (x)", "ayb (x)"},
        {{{"1.5*", "z"}}, "115 1.5*2", "115 z2"},
        {{{"", "never"}, {"ok", "fine"}}, "ok", "fine"},
        // Unicode letters are word characters; case folding is Unicode.
        {{{"müller", "Mueller"}}, "MÜLLER müllerin Müller", "MUELLER müllerin Mueller"},
        {{{"weg", "straße"}}, "WEG", "STRASSE"},
        {{{"über", "ueber"}}, "Über überall", "Ueber überall"},
        {{{"naïve", "naive"}}, "NAÏVE", "NAIVE"},
        {{{"σ", "sigma"}}, "Σ σ", "SIGMA sigma"},
        {{{"ǆx", "yy"}}, "ǅx", "yy"}, // a title-case letter is not upper case
        {{{"x1", "ǆ"}}, "X1", "Ǆ"},
        {{{"42", "answer"}}, "42 x42", "answer x42"}, // no cased letter: right form unchanged
        {{{"teh", "the"}}, "", ""},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(dictionary::apply(tc.text, tc.corrections), tc.expected)
            << tc.text << " with " << tc.corrections.pairs().front().first;
    }
}

TEST(DictionaryApply, InvalidUtf8NeverThrows) {
    Dictionary c{{"teh", "the"}, {"bad\xff", "x"}};
    EXPECT_EQ(dictionary::apply("teh \xfe\xff teh", c), "the \xfe\xff the");
}

TEST(Dictionary, SetKeepsPositionEraseRemoves) {
    Dictionary c{{"a", "1"}, {"b", "2"}};
    // Setting a known key changes its value in place, so "a" stays first; a new key goes to the
    // end.
    c.set("a", "3");
    c.set("c", "4");
    EXPECT_EQ(c.pairs(), (std::vector<Dictionary::Pair>{{"a", "3"}, {"b", "2"}, {"c", "4"}}));
    EXPECT_TRUE(c.erase("b"));
    EXPECT_FALSE(c.erase("b"));
    ASSERT_NE(c.find("c"), nullptr);
    EXPECT_EQ(*c.find("c"), "4");
    EXPECT_EQ(c.find("b"), nullptr);
}

TEST(DictionaryFile, SavedUnescapedInOrderAndReadBackIdentically) {
    test::TempHome home;
    EXPECT_TRUE(dictionary::load().empty()); // no file, no message
    Dictionary c{{"Müller", "Mueller"}, {"teh", "the"}, {"ai", "AI \U0001F916"}};
    dictionary::save(c);
    EXPECT_EQ(read_file(dictionary::dictionary_path()),
              "{\n  \"Müller\": \"Mueller\",\n  \"teh\": \"the\",\n  \"ai\": \"AI \U0001F916\"\n}");
    EXPECT_EQ(dictionary::load(), c);
    dictionary::save({});
    EXPECT_EQ(read_file(dictionary::dictionary_path()), "{}");
}

TEST(DictionaryFile, TolerantLoads) {
    struct Case {
        const char* content;
        Dictionary expected;
        bool warning;
    };
    // Valid JSON that is not an object gives an empty dictionary without a warning; text that
    // cannot be parsed, the empty file included, gives one with a warning. Inside an object, a
    // value that is no string becomes its JSON text: 5 loads as "5".
    const std::vector<Case> cases = {
        {"[1, 2]", {}, false},
        {"\"x\"", {}, false},
        {R"({"b": "2", "a": 5, "c": 1.5, "d": true, "e": null})",
         {{"b", "2"}, {"a", "5"}, {"c", "1.5"}, {"d", "true"}, {"e", "null"}},
         false},
        {"{\"teh\": ", {}, true},
        {"", {}, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.content);
        test::TempHome home;
        fs::create_directories(dictionary::dictionary_path().parent_path());
        write_file_atomically(dictionary::dictionary_path(), tc.content);
        test::LogCapture logs;
        EXPECT_EQ(dictionary::load(), tc.expected);
        EXPECT_EQ(logs.count("[WARNING] tessivo.dictionary: Failed to load dictionary: "), tc.warning ? 1u : 0u)
            << logs.text();
        if (tc.expected.empty()) {
            dictionary::save({{"new", "pair"}}); // whatever the user had is kept beside the new file
            EXPECT_EQ(read_file(dictionary::dictionary_path().string() + ".bak"), tc.content);
        }
    }
}

TEST(DictionaryFile, FailedWriteWarnsAndReturns) {
    test::TempHome home;
    // A file cannot be renamed over a directory, so the write fails even for root, whom permission
    // bits would not stop.
    fs::create_directories(dictionary::dictionary_path()); // a directory where the file belongs
    test::LogCapture logs;
    dictionary::save({{"a", "b"}});
    EXPECT_EQ(logs.count("[WARNING] tessivo.dictionary: Failed to save dictionary: "), 1u) << logs.text();
}

TEST(SharedDictionary, EditsNeverTearAnApply) {
    SharedDictionary live({{"alpha", "beta"}, {"beta", "gamma"}});
    std::atomic<bool> stop{false};
    std::thread editor([&] {
        for (int i = 0; !stop; ++i) {
            // Odd rounds install the chain alpha to beta to gamma, even ones the direct alpha to
            // gamma. A mix such as alpha to beta without the second pair would give "beta".
            live.replace(i % 2 ? Dictionary{{"alpha", "beta"}, {"beta", "gamma"}} : Dictionary{{"alpha", "gamma"}});
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(live.apply("alpha"), "gamma"); // both mappings give gamma; a torn one would not
    }
    // The editor loops until it sees this flag, so join() would wait forever if it came first.
    stop = true;
    editor.join();
}
