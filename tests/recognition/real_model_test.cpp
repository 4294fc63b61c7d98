// The trained tiny.en model (an English-only model) through the Transcriber:
// a model folder given as the model setting, the English-only rules, and
// model folders that are broken in the ways a copy or a download can break.
#include "core/errors.h"
#include "core/recognition/transcriber.h"
#include "support/speech_model.h"
#include "support/test_audio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using namespace tessivo;
using ::testing::HasSubstr;

namespace {

fs::path scratch(const std::string& name) {
    fs::path dir = fs::path(::testing::TempDir()) / ("real_model_" + name);
    fs::remove_all(dir);
    return dir;
}

TEST(RealModel, AFolderAsTheModelRecognisesEnglishAndIgnoresTranslate) {
    TESSIVO_REQUIRE_SPEECH_MODEL(model);
    Transcriber t(model.string(), ComputeDevice::cpu);
    const auto speech = test::espeak("Please call me back tomorrow morning.");
    const auto text = t.transcribe(speech, std::string("en"), "transcribe");
    EXPECT_THAT(text, HasSubstr("call me back tomorrow")) << text;
    EXPECT_TRUE(model_is_cached(model.string()));
    // An English-only model has no task token: "translate" (into English) is
    // what it does anyway, as in the reference runtime.
    EXPECT_EQ(t.transcribe(speech, std::string("en"), "translate"), text);
    // No language given: English, without language detection.
    EXPECT_EQ(t.transcribe(speech, std::nullopt, "transcribe"), text);
    const auto r = t.transcribe_detailed(speech, {});
    EXPECT_EQ(r.language, "en");
    // The prompt is <|startoftranscript|> alone (no language or task token).
    ASSERT_FALSE(r.segments.empty());
    for (const auto& s : r.segments) {
        EXPECT_LE(s.end, r.duration);
    }
}

TEST(RealModel, AnotherLanguageOnAnEnglishOnlyModelIsAClearError) {
    TESSIVO_REQUIRE_SPEECH_MODEL(model);
    Transcriber t(model.string(), ComputeDevice::cpu);
    const auto speech = test::espeak("Bonjour tout le monde", "fr");
    try {
        t.transcribe(speech, std::string("fr"), "transcribe");
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("English-only"));
        EXPECT_THAT(e.what(), HasSubstr("'fr'"));
    }
}

struct Breakage {
    const char* name;
    std::function<void(const fs::path& dir, const fs::path& original)> apply;
    const char* message; // part of the error
};

void truncate_file(const fs::path& p, std::uintmax_t size) {
    fs::resize_file(p, size);
}

void write_text(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class BrokenModelFolder : public ::testing::TestWithParam<Breakage> {};

TEST_P(BrokenModelFolder, LoadFailsWithAClearMessage) {
    TESSIVO_REQUIRE_SPEECH_MODEL(model);
    const auto& c = GetParam();
    const fs::path dir = scratch(c.name);
    fs::create_directories(dir);
    for (const auto& f : fs::directory_iterator(model)) {
        fs::copy_file(f.path(), dir / f.path().filename());
    }
    c.apply(dir, model);
    Transcriber t(dir.string(), ComputeDevice::cpu);
    try {
        t.load();
        FAIL() << c.name << ": loaded";
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
    EXPECT_FALSE(t.ready());
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenModelFolder,
    ::testing::Values(
        Breakage{"no_model_bin", [](const fs::path& d, const fs::path&) { fs::remove(d / "model.bin"); }, "model.bin"},
        Breakage{"no_vocabulary", [](const fs::path& d, const fs::path&) { fs::remove(d / "vocabulary.txt"); },
                 "vocabulary"},
        Breakage{"model_bin_cut_in_the_weights",
                 [](const fs::path& d, const fs::path&) { truncate_file(d / "model.bin", 1'000'000); }, "truncated"},
        Breakage{"model_bin_cut_in_the_header",
                 [](const fs::path& d, const fs::path&) { truncate_file(d / "model.bin", 10); }, "model.bin"},
        Breakage{"vocabulary_cut",
                 [](const fs::path& d, const fs::path&) { truncate_file(d / "vocabulary.txt", 300'000); },
                 "vocabulary has"},
        Breakage{"config_not_json", [](const fs::path& d, const fs::path&) { write_text(d / "config.json", "{"); },
                 "config.json"},
        // A multilingual model's tokenizer beside the English-only vocabulary.
        Breakage{"tokenizer_of_another_vocabulary",
                 [](const fs::path& d, const fs::path&) {
                     std::ifstream in(d / "tokenizer.json");
                     std::string text((std::istreambuf_iterator<char>(in)), {});
                     // The multilingual layout: id 50256 is the empty token there.
                     text.insert(text.find("\"vocab\": {") + std::string("\"vocab\": {").size(), "\"\": 50256, ");
                     write_text(d / "tokenizer.json", text);
                 },
                 "does not match the model's vocabulary"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
