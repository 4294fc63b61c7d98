/*
 * Runs whole recordings through transcribe_audio and checks the segments, times, text and progress
 * that come back. The input is mostly built in memory as float samples, 16000 to the second, from
 * synthesised speech, zeros and faint noise. Most tests share one small model, loaded on first
 * use, and start from the same fast options, changing only what they are about. The parity test
 * instead loads its own models from a folder named by an environment variable and compares the
 * output with recorded results; without that folder it is skipped.
 */
#include "asr/whisper_runtime.h"
#include "core/errors.h"
#include "core/recognition/audio_file.h"
#include "core/recognition/transcribe_procedure.h"
#include "support/test_audio.h"
#include "support/test_models.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace fs = std::filesystem;
using namespace tessivo;
using namespace tessivo::recognition;

namespace {

// One thread and a named compute type keep the runs alike. The parity test asks for float32,
// because the results it compares with lie under ref_float32.
std::shared_ptr<const asr::WhisperRuntime> load(const fs::path& dir, const std::string& compute = "int8") {
    asr::LoadOptions o;
    o.compute_type = compute;
    o.threads = 1;
    return asr::WhisperRuntime::load(dir, o);
}

// The static is set on the first call and holds the shared pointer until the program ends, so the
// returned reference stays valid in every test.
const asr::WhisperRuntime& model() {
    static const auto m = load(test::model_dir());
    return *m;
}

// Fast decoding for tests that check the window loop, not the search.
TranscribeOptions quick() {
    TranscribeOptions o;
    o.language = "en";
    o.beam_size = 1;
    o.disable_fallback();
    return o;
}

// Strips spaces only, not tabs or newlines. For "  a b " the first non-space is at 2 and the last
// at 4, so 3 characters, "a b", are kept. Blank input returns early, since substr would throw on
// npos.
std::string stripped(const std::string& s) {
    const auto b = s.find_first_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(' ') - b + 1);
}

} // namespace

// The ratio is text bytes over compressed bytes. The 44-byte sentence grows to 51, giving 0.8627;
// the 120 bytes of "la " shrink to 14, giving 8.5714. Repetitive text therefore scores high, and
// empty text is 0.
TEST(CompressionRatio, MatchesZlibAtLevelSix) {
    EXPECT_EQ(compression_ratio(""), 0.0f);
    EXPECT_NEAR(compression_ratio("The quick brown fox jumps over the lazy dog."), 0.8627451f, 1e-6);
    std::string la;
    for (int i = 0; i < 40; ++i) {
        la += "la ";
    }
    EXPECT_NEAR(compression_ratio(la), 8.5714286f, 1e-5);
}

// Recorded runs of the reference procedure (language "en", beam 5, no VAD,
// temperature 0 only, no thresholds) on the reference runtime's own files.
class ReferenceParity : public ::testing::TestWithParam<std::tuple<const char*, bool>> {};

TEST_P(ReferenceParity, SegmentsMatchTheRecordedTranscription) {
    const char* golden = std::getenv("TESSIVO_ASR_GOLDEN");
    // The null test has to come first, as a path cannot be built from a null pointer.
    if (golden == nullptr || !fs::is_directory(golden)) {
        GTEST_SKIP() << "reference outputs not available";
    }
    const auto [name, without_timestamps] = GetParam();
    const fs::path root = fs::path(golden) / name;
    std::ifstream in(root / "ref_float32" /
                     (without_timestamps ? "transcribe_notimestamps.json" : "transcribe_timestamps.json"));
    const auto expected = nlohmann::json::parse(in);
    const auto m = load(root / "model", "float32");
    const auto audio = read_audio_file(fs::path(golden) / "inputs" / "speech.wav");

    TranscribeOptions o;
    o.language = "en";
    // These settings have to mirror the recorded runs. Beam size and voice filter are not set
    // here, so the comparison also relies on their defaults being a beam of 5 and no filter.
    o.temperatures = {0.0f};
    o.compression_ratio_threshold.reset();
    o.log_prob_threshold.reset();
    o.no_speech_threshold.reset();
    o.without_timestamps = without_timestamps;
    const auto got = transcribe_audio(*m, audio, o);

    // Stops the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(got.segments.size(), expected["segments"].size());
    for (std::size_t i = 0; i < got.segments.size(); ++i) {
        const auto& s = got.segments[i];
        const auto& e = expected["segments"][i];
        EXPECT_EQ(s.tokens, e["tokens"].get<std::vector<int>>()) << "segment " << i;
        EXPECT_EQ(s.seek, e["seek"].get<int>());
        // The reference leaves times that point past the audio (into the
        // window's padding) or before it; ours are clamped to the recording.
        const double start = std::clamp(e["start"].get<double>(), 0.0, got.duration);
        EXPECT_NEAR(s.start, start, 1e-6);
        // The lower bound is the clamped start, so an end never falls before it. In a 10 s
        // recording, a reference segment from 9 to 12 becomes 9 to 10, and one from 11 to 12
        // becomes 10 to 10.
        EXPECT_NEAR(s.end, std::clamp(e["end"].get<double>(), start, got.duration), 1e-6);
        EXPECT_LE(s.end, got.duration);
        EXPECT_EQ(s.text, e["text"].get<std::string>());
        EXPECT_NEAR(s.avg_logprob, e["avg_logprob"].get<double>(), 1e-3);
    }
    EXPECT_EQ(got.text, expected["text_stripped_joined"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(GoldenModels, ReferenceParity,
                         ::testing::Combine(::testing::Values("g1-f16-v2txt-80mel-d64", "g3-f32-v2json-80mel-d64",
                                                              "g2-int8-v3json-128mel-d128"),
                                            ::testing::Bool()));

TEST(TranscribeProcedure, LongRecordingIsDecodedWindowByWindow) {
    // 70 s: speech, then a long pause, then speech again.
    const auto s = test::espeak("One two three four five six seven eight nine ten.");
    std::vector<std::vector<float>> parts;
    for (int i = 0; i < 6; ++i) {
        parts.push_back(s);
        parts.push_back(std::vector<float>(16000 * 2));
    }
    parts.push_back(std::vector<float>(16000 * 20));
    parts.push_back(s);
    auto audio = test::concat(parts);
    // Cuts or pads to exactly 70 s whatever the length of the synthesised speech, so the duration
    // can be compared exactly.
    audio.resize(16000 * 70, 0.0f);

    std::vector<std::pair<int, int>> progress;
    const auto r = transcribe_audio(model(), audio, quick(), [&](int d, int t) { progress.emplace_back(d, t); });
    EXPECT_DOUBLE_EQ(r.duration, 70.0);
    EXPECT_GE(r.windows, 3);
    // One progress call per window. The total in the first call is only checked to be at least 3,
    // but the last call must report the final count as both done and total.
    ASSERT_EQ(progress.size(), static_cast<std::size_t>(r.windows));
    EXPECT_EQ(progress.front().first, 1);
    EXPECT_GE(progress.front().second, 3);
    EXPECT_EQ(progress.back(), std::make_pair(r.windows, r.windows));
    ASSERT_FALSE(r.segments.empty());
    std::string joined;
    int last_seek = 0;
    for (std::size_t i = 0; i < r.segments.size(); ++i) {
        const auto& seg = r.segments[i];
        EXPECT_EQ(seg.id, static_cast<int>(i) + 1);
        EXPECT_GE(seg.seek, last_seek);
        // Seek counts hundredths of a second, so 70 s ends at 7000. Segments from the same window
        // may share a value, hence no strict increase above.
        EXPECT_LT(seg.seek, 7000);
        last_seek = seg.seek;
        const auto t = stripped(seg.text);
        // A blank segment adds neither text nor a space: " One", " " and " two" join to "One two".
        joined += (joined.empty() || t.empty()) ? t : " " + t;
    }
    EXPECT_GT(last_seek, 0) << "later windows produced segments too";
    EXPECT_EQ(r.text, joined);
    EXPECT_EQ(r.text, stripped(r.text));
}

TEST(TranscribeProcedure, VoiceFilterDropsSilenceAndRestoresTimes) {
    const auto s = test::espeak("Testing the voice filter.");
    const auto lead = std::vector<float>(16000 * 8);
    auto audio = test::concat({lead, s, std::vector<float>(16000 * 3)});
    test::add_into(audio, test::white_noise(audio.size(), 0.001f, 11));
    auto o = quick();
    o.vad_filter = true;
    const auto r = transcribe_audio(model(), audio, o);
    ASSERT_EQ(r.speech_regions.size(), 1u);
    // The region is expected to open 0.4 s before the speech that starts at 8 s, so near 7.6.
    EXPECT_NEAR(r.speech_regions[0].first, 8.0 - 0.4, 0.15);
    // Dropping the lead saves only about 7.6 s, so part of the trailing 3 s has to go as well.
    EXPECT_LT(r.duration_after_vad, r.duration - 8.0);
    for (const auto& seg : r.segments) {
        // Times left relative to the shortened audio would start near 0, far below the region's
        // start.
        EXPECT_GE(seg.start, r.speech_regions[0].first - 0.011) << "time not mapped back";
        EXPECT_LE(seg.start, r.speech_regions[0].second + 0.011);
    }

    // Nothing but silence and faint noise: no window is decoded at all.
    int calls = 0;
    const auto quiet = test::white_noise(16000 * 5, 0.0005f, 12);
    const auto none = transcribe_audio(model(), quiet, o, [&](int, int) { ++calls; });
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.windows, 0);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(none.speech_regions.empty());
}

TEST(TranscribeProcedure, FallbackAndNoSpeechRules) {
    const auto audio = test::espeak("Falling back.");
    // Every result fails the compression check: all temperatures are tried
    // and the last one is reported.
    auto o = quick();
    o.temperatures = {0.0f, 0.5f};
    o.best_of = 2;
    // Non-empty text has a ratio above 0, so no temperature can pass this limit.
    o.compression_ratio_threshold = 0.0f;
    const auto all_fail = transcribe_audio(model(), audio, o);
    ASSERT_FALSE(all_fail.segments.empty());
    EXPECT_FLOAT_EQ(all_fail.segments[0].temperature, 0.5f);

    // A result that passes stops at temperature 0.
    o.compression_ratio_threshold = 1e9f;
    // With both limits this wide the first result passes, and 0.5 is never tried.
    o.log_prob_threshold = -1e9f;
    const auto first_ok = transcribe_audio(model(), audio, o);
    ASSERT_FALSE(first_ok.segments.empty());
    EXPECT_FLOAT_EQ(first_ok.segments[0].temperature, 0.0f);

    // A window judged silent is skipped: nothing is emitted.
    auto silent = quick();
    silent.no_speech_threshold = -1.0f; // every window's no-speech probability is above this
    const auto skipped = transcribe_audio(model(), audio, silent);
    // The skipped window still counts as one, unlike audio the voice filter removes entirely,
    // where the count is 0.
    EXPECT_EQ(skipped.windows, 1);
    EXPECT_TRUE(skipped.segments.empty());
    EXPECT_EQ(skipped.text, "");
}

TEST(TranscribeProcedure, RejectsUnknownLanguageAndTask) {
    const auto audio = test::white_noise(16000, 0.1f);
    auto o = quick();
    o.language = "xx";
    EXPECT_THROW(transcribe_audio(model(), audio, o), Error);
    // Starts again from fresh options; with "xx" still set, the language alone would throw and the
    // task would go untested.
    o = quick();
    o.task = "summarise";
    EXPECT_THROW(transcribe_audio(model(), audio, o), Error);
}

TEST(TranscribeProcedure, DetectsTheLanguageWhenNoneIsGiven) {
    const auto audio = test::espeak("Bonjour tout le monde.", "fr");
    auto o = quick();
    o.language.reset();
    const auto r = transcribe_audio(model(), audio, o);
    const auto& codes = model().tokenizer().language_codes();
    // Does not insist on "fr": the detected code only has to be one the tokenizer knows, with a
    // probability above 0 and at most 1.
    EXPECT_NE(std::find(codes.begin(), codes.end(), r.language), codes.end()) << r.language;
    EXPECT_GT(r.language_probability, 0.0f);
    EXPECT_LE(r.language_probability, 1.0f);
}
