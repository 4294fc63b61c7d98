/*
 * Tests the voice filter stage by stage and as a whole. Audio becomes one speech probability per
 * frame, segment_speech turns these into regions, padding widens the regions, and collect_chunks
 * joins the kept samples into shorter audio. SpeechTimestampsMap then leads times in that shorter
 * audio back to the original recording. Whole-filter tests use synthesised speech and made-up
 * noise, while the rules for splitting, padding and mapping are checked with numbers written by
 * hand. Positions are in samples at 16 kHz unless a name says seconds.
 */
#include "core/recognition/vad.h"
#include "support/test_audio.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tessivo;
using namespace tessivo::recognition;

namespace {

constexpr std::size_t SR = 16000;
// 0.1 s is 1600 samples, a little over three frames of 512, so an edge may be off by about three
// frames.
constexpr double TOLERANCE_S = 0.1;

// The static makes the speech once, on the first call, and all tests share it. It is const because
// a change would leak into the other tests.
const std::vector<float>& sentence() {
    static const auto s = test::espeak("The quick brown fox jumps over the lazy dog, then rests by the river.");
    return s;
}

// Works on its own copy, so the shared sentence keeps its level.
std::vector<float> scaled(std::vector<float> v, float gain) {
    for (auto& x : v) {
        x *= gain;
    }
    return v;
}

// The cast comes first, so the division keeps its fraction.
double seconds(std::int64_t samples) {
    return static_cast<double>(samples) / SR;
}

} // namespace

struct SpeechCase {
    const char* name;
    double lead_s, trail_s;
    float speech_gain;
    float noise_rms; // 0: digital silence around the speech
};

class VadFindsSpeech : public ::testing::TestWithParam<SpeechCase> {};

TEST_P(VadFindsSpeech, EdgesWithinATenthOfASecond) {
    const auto& c = GetParam();
    const auto speech = scaled(sentence(), c.speech_gain);
    // The synthesised clip may have quiet edges, so the expected times are measured from the
    // samples that really sound and not from the ends of the clip.
    const auto [first, last] = test::active_range(speech);
    const auto lead = static_cast<std::size_t>(c.lead_s * SR);
    auto audio = test::concat({std::vector<float>(lead), speech, std::vector<float>(std::size_t(c.trail_s * SR))});
    // The noise is laid over the whole recording, speech included, so it has to be added after the
    // parts are joined.
    if (c.noise_rms > 0) {
        test::add_into(audio, test::white_noise(audio.size(), c.noise_rms, 7));
    }
    const auto probs = speech_probabilities(audio);
    // Rounds up, so a partial last frame gets a probability too: 1025 samples give (1025 + 511) /
    // 512 = 3 frames.
    ASSERT_EQ(probs.size(), (audio.size() + VAD_FRAME_SAMPLES - 1) / VAD_FRAME_SAMPLES);
    const auto regions = segment_speech(probs, static_cast<std::int64_t>(audio.size()));
    ASSERT_EQ(regions.size(), 1u) << c.name;
    EXPECT_NEAR(seconds(regions[0].start), seconds(lead + first), TOLERANCE_S) << c.name;
    EXPECT_NEAR(seconds(regions[0].end), seconds(lead + last), TOLERANCE_S) << c.name;

    // The filter proper keeps the padding around the speech, clamped to the audio.
    const auto padded = get_speech_timestamps(audio);
    ASSERT_EQ(padded.size(), 1u);
    // The padding is 6400 samples, or 0.4 s. A region that starts at sample 1000 would begin at
    // -5400 and is held at 0.
    EXPECT_EQ(padded[0].start, std::max<std::int64_t>(0, regions[0].start - 6400));
    EXPECT_EQ(padded[0].end, std::min<std::int64_t>(audio.size(), regions[0].end + 6400));
}

INSTANTIATE_TEST_SUITE_P(Recordings, VadFindsSpeech,
                         ::testing::Values(SpeechCase{"silence around", 2.0, 2.0, 1.0f, 0.0f},
                                           SpeechCase{"noise around, 30 dB below speech", 3.0, 3.0, 1.0f, 0.004f},
                                           SpeechCase{"quiet speech in noise", 2.5, 3.0, 0.1f, 0.0008f},
                                           SpeechCase{"loud noise, speech 20 dB above", 3.0, 2.0, 1.0f, 0.015f},
                                           SpeechCase{"speech from the first sample", 0.0, 2.5, 1.0f, 0.002f}),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             for (auto& ch : n) {
                                 // GoogleTest allows only letters, digits and underscores in
                                 // parameter names, so "silence around" becomes "silence_around".
                                 // The cast is needed because isalnum is undefined for negative
                                 // values.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

TEST(Vad, SilenceAndSteadyNoiseHoldNoSpeech) {
    const std::size_t n = 6 * SR;
    struct Case {
        const char* name;
        std::vector<float> audio;
    };
    auto hum = std::vector<float>(n);
    for (std::size_t i = 0; i < n; ++i) {
        // A 50 Hz tone at a hundredth of full scale; one cycle takes 320 samples.
        hum[i] = 0.01f * std::sin(2.0f * 3.14159265f * 50.0f * i / SR);
    }
    std::vector<Case> cases{{"digital silence", std::vector<float>(n)},
                            {"faint hiss", test::white_noise(n, 0.0005f, 3)},
                            {"room noise", test::white_noise(n, 0.005f, 4)},
                            {"loud hiss", test::white_noise(n, 0.03f, 5)},
                            {"mains hum with hiss", hum}};
    // Relies on the hum being the last entry, so new cases belong before it.
    test::add_into(cases.back().audio, test::white_noise(n, 0.001f, 6));
    for (const auto& c : cases) {
        EXPECT_TRUE(get_speech_timestamps(c.audio).empty()) << c.name;
        EXPECT_TRUE(collect_chunks(c.audio, get_speech_timestamps(c.audio)).empty()) << c.name;
    }
    EXPECT_TRUE(get_speech_timestamps(std::vector<float>{}).empty());
}

TEST(Vad, TwoUtterancesApartAreCutOutAndTimesMapBack) {
    const auto& s = sentence();
    const auto [first, last] = test::active_range(s);
    // 4 s is far more than the 0.4 s of padding on each side, so the two chunks cannot meet.
    const std::size_t gap = 4 * SR;
    auto audio = test::concat({std::vector<float>(SR), s, std::vector<float>(gap), s, std::vector<float>(SR)});
    test::add_into(audio, test::white_noise(audio.size(), 0.002f, 9));
    const auto chunks = get_speech_timestamps(audio);
    ASSERT_EQ(chunks.size(), 2u);
    const std::size_t second_start = SR + s.size() + gap + first;
    // Adding 6400 takes the padding off again, which leaves the detected start of the speech
    // itself.
    EXPECT_NEAR(seconds(chunks[1].start + 6400), seconds(second_start), TOLERANCE_S);

    const auto kept = collect_chunks(audio, chunks);
    ASSERT_EQ(kept.size(), std::size_t(chunks[0].end - chunks[0].start + chunks[1].end - chunks[1].start));
    // A time just inside the second chunk of the concatenated speech lands in
    // the second utterance of the original recording.
    const SpeechTimestampsMap map(chunks, SR);
    // Half a second into the second chunk as it lies in the joined audio, where the first chunk's
    // length comes before it.
    const double t = seconds(chunks[0].end - chunks[0].start) + 0.5;
    EXPECT_EQ(map.chunk_index(t), 1u);
    EXPECT_NEAR(map.original_time(t), seconds(chunks[1].start) + 0.5, 0.006);
    (void)last;
}

TEST(VadSegmentation, ReferenceRulesOnFrameProbabilities) {
    // Frame probabilities as runs of (value, frames); one frame = 512 samples.
    struct Case {
        const char* name;
        std::vector<std::pair<float, int>> runs;
        VadOptions options;
        std::vector<SpeechChunk> expected; // unpadded
    };
    const auto f = [](int frames) { return std::int64_t(frames) * 512; };
    // The 10-frame run is 5120 samples and is dropped, while the 30-frame run is 15360 and stays.
    VadOptions min_speech;
    min_speech.min_speech_duration_ms = 500; // 8000 samples = 15.6 frames
    // 18688 samples are 36.5 frames. The last case spans 55 frames, so it is cut at its 5-frame
    // pause, and the pieces of 20 and 30 frames both fit.
    VadOptions max_speech;
    max_speech.max_speech_duration_s = 2.0; // 32000 - 512 - 12800 = 18688 samples
    // The dip of 30 frames lasts 0.96 s and is bridged; the silence of 70 frames lasts 2.24 s and
    // splits.
    std::vector<Case> cases{
        {"short dip does not split", {{0, 10}, {0.9f, 40}, {0.1f, 30}, {0.9f, 40}, {0, 80}}, {}, {{f(10), f(120)}}},
        {"long silence splits",
         {{0, 10}, {0.9f, 40}, {0.1f, 70}, {0.9f, 40}, {0, 80}},
         {},
         {{f(10), f(50)}, {f(120), f(160)}}},
        {"between thresholds continues speech", {{0.9f, 20}, {0.4f, 100}, {0.1f, 70}}, {}, {{f(0), f(120)}}},
        {"speech open at the end runs to the last sample", {{0, 5}, {0.9f, 20}}, {}, {{f(5), f(25) - 100}}},
        {"too short speech is dropped",
         {{0, 5}, {0.9f, 10}, {0, 70}, {0.9f, 30}, {0, 70}},
         min_speech,
         {{f(85), f(115)}}},
        {"over-long speech is cut at a pause",
         {{0.9f, 20}, {0.1f, 5}, {0.9f, 30}, {0, 70}},
         max_speech,
         {{f(0), f(20)}, {f(25), f(55)}}},
    };
    for (const auto& c : cases) {
        std::vector<float> probs;
        for (auto [v, n] : c.runs) {
            probs.insert(probs.end(), n, v);
        }
        // Ends the audio 100 samples inside the last frame. Speech still open there must stop at
        // the real end, so 25 frames give 12700 and not 12800.
        const std::int64_t samples = f(static_cast<int>(probs.size())) - 100;
        EXPECT_EQ(segment_speech(probs, samples, c.options), c.expected) << c.name;
    }
}

// The gap from 20000 to 25000 is shorter than two paddings, 12800, so both sides meet in its
// middle at 22500. The gap from 40000 to 60000 has room for both, giving 46400 and 53600. The
// outer edges stop at 0 and at the audio length, 72000.
TEST(VadSegmentation, PaddingSplitsShortGapsAndClampsToTheAudio) {
    // pad = 6400 samples
    EXPECT_EQ(pad_speech({{1000, 20000}, {25000, 40000}, {60000, 70000}}, 72000),
              (std::vector<SpeechChunk>{{0, 22500}, {22500, 46400}, {53600, 72000}}));
    EXPECT_EQ(pad_speech({{10000, 20000}}, 100000), (std::vector<SpeechChunk>{{3600, 26400}}));
}

TEST(VadTimestampMap, RestoresTimesAroundDroppedSilence) {
    // Chunks at 1-2 s and 5-6 s of the original: 1 s and 3 s of silence dropped.
    const SpeechTimestampsMap map({{16000, 32000}, {80000, 96000}}, 16000);
    struct Case {
        double t;
        bool is_end;
        double expected;
    };
    // The first chunk has 1 s of dropped silence before it and the second has 1 + 3 = 4 s, so 1.25
    // becomes 5.25. At exactly 1.0 the two chunks touch, and is_end decides which side is meant.
    for (const auto& c : std::vector<Case>{{0.0, false, 1.0},
                                           {0.5, false, 1.5},
                                           {1.0, true, 2.0},  // end exactly at the first chunk's end
                                           {1.0, false, 5.0}, // a start there begins the second chunk
                                           {1.25, false, 5.25},
                                           {2.0, true, 6.0},
                                           {3.0, false, 7.0}}) { // past the end: last chunk
        EXPECT_DOUBLE_EQ(map.original_time(c.t, c.is_end), c.expected) << c.t << " end=" << c.is_end;
    }
}
