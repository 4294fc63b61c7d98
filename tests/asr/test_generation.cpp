// generate() behaviour beyond the recorded runs: cancellation, sampling, lengths, scores, bad prompts.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "asr/whisper_runtime.h"

namespace fs = std::filesystem;
using namespace tessivo::asr;

namespace {

// The model and one encoded window are built once for the suite and shared by its tests, which
// only read them; the prompt is rebuilt for each test. Without a reference model the pointer stays
// null and SetUp skips the test.
class Generation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const char* g = std::getenv("TESSIVO_ASR_GOLDEN_DIR");
        const fs::path dir = g ? fs::path(g) / "g3-f32-v2json-80mel-d64" / "model" : fs::path();
        if (!fs::exists(dir / "model.bin"))
            return;
        model = WhisperRuntime::load(dir, {"float32", 2});
        // A window of noise: any encoder output works for these properties.
        std::vector<float> audio(8 * SAMPLE_RATE);
        // The product of two sines stays within 0.1 of zero and is the same on every run, so
        // results can be compared between calls.
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] = 0.1f * std::sin(0.05f * i) * std::sin(0.0007f * i);
        Features f = model->features(audio);
        encoded = model->encode(pad_or_trim(f, 0, f.frames - 1));
    }
    void SetUp() override {
        if (!model)
            GTEST_SKIP() << "reference model directory not available";
        const Tokenizer& t = model->tokenizer();
        _prompt = {t.sot(), *t.language_token("en"), t.transcribe(), t.no_timestamps()};
    }
    static inline std::shared_ptr<const WhisperRuntime> model;
    static inline EncoderOutput encoded;
    std::vector<int> _prompt;
};

// The options hold a pointer to the flag, so clearing it is enough for the second call to run to
// the end with the same options. The flag is already set before the first call, which makes the
// exception independent of timing.
TEST_F(Generation, CancelFlagStopsBetweenSteps) {
    std::atomic<bool> cancel{true};
    GenerateOptions o;
    o.cancel = &cancel;
    EXPECT_THROW(model->generate(encoded, _prompt, o), GenerationCancelled);
    cancel = false;
    EXPECT_NO_THROW(model->generate(encoded, _prompt, o));
}

TEST_F(Generation, ScoresFollowLengthPenaltyAndAverageCountsEndOfText) {
    for (auto [beam, lp, patience] : {std::tuple{1, 1.0f, 1.0f}, {5, 1.0f, 1.0f}, {3, 0.5f, 2.0f}}) {
        GenerateOptions o;
        o.beam_size = beam;
        o.length_penalty = lp;
        o.patience = patience;
        GenerationResult r = model->generate(encoded, _prompt, o);
        ASSERT_EQ(r.hypotheses.size(), 1u);
        const Hypothesis& h = r.hypotheses[0];
        ASSERT_FALSE(h.ids.empty());
        const double len = static_cast<double>(h.ids.size());
        // Undoes the length penalty, since score is the summed log-probability divided by len^lp.
        // With 4 tokens, a sum of -2 and lp 0.5, the score is -2 / 2 = -1 and the average is -2 /
        // 5 = -0.4; the fifth token is the end-of-text, which is counted but left out of ids.
        const double cumulative = h.score * std::pow(len, lp);
        EXPECT_NEAR(h.avg_logprob, cumulative / (len + 1), 1e-4) << "beam " << beam;
        EXPECT_LT(h.score, 0.0f);
        EXPECT_EQ(std::count(h.ids.begin(), h.ids.end(), model->tokenizer().eot()), 0) << "end-of-text not returned";
        EXPECT_GT(r.no_speech_prob, 0.0f);
    }
}

TEST_F(Generation, SamplingIsSeededAndReturnsRankedHypotheses) {
    GenerateOptions o;
    o.beam_size = 1;
    o.num_hypotheses = 4;
    o.sampling_topk = 0;
    o.sampling_temperature = 1.0f;
    o.seed = 1234;
    GenerationResult a = model->generate(encoded, _prompt, o);
    // The same options, seed included, must repeat the same token ids for all four hypotheses.
    GenerationResult b = model->generate(encoded, _prompt, o);
    ASSERT_EQ(a.hypotheses.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a.hypotheses[i].ids, b.hypotheses[i].ids);
        if (i > 0) {
            EXPECT_GE(a.hypotheses[i - 1].score, a.hypotheses[i].score);
        }
    }
    // Temperature and seed stay set from above, but with a single candidate left they cannot
    // change the choice.
    o.sampling_topk = 1; // top-1 sampling is greedy
    o.num_hypotheses = 1;
    GenerateOptions greedy;
    greedy.beam_size = 1;
    EXPECT_EQ(model->generate(encoded, _prompt, o).hypotheses[0].ids,
              model->generate(encoded, _prompt, greedy).hypotheses[0].ids);
}

TEST_F(Generation, LengthLimitAndForcedTimestampPrefix) {
    const Tokenizer& t = model->tokenizer();
    GenerateOptions o;
    o.beam_size = 2;
    o.max_length = 12; // min(12 / 2, 12 - 3) = 6 steps
    // With end-of-text suppressed no hypothesis can finish early, so the length is exactly the
    // limit of 6 and not merely at most 6.
    o.suppress_tokens = {-1, t.eot()};
    GenerationResult r = model->generate(encoded, _prompt, o);
    EXPECT_EQ(r.hypotheses[0].ids.size(), 6u);

    // This prompt ends in a timestamp instead of the no-timestamps token, and that last prompt
    // token must come back as the first id.
    std::vector<int> with_prefix = {t.sot(), *t.language_token("en"), t.transcribe(), t.timestamp_begin()};
    GenerateOptions ts;
    ts.beam_size = 1;
    GenerationResult p = model->generate(encoded, with_prefix, ts);
    ASSERT_FALSE(p.hypotheses[0].ids.empty());
    EXPECT_EQ(p.hypotheses[0].ids[0], t.timestamp_begin()) << "the forced prefix is returned";
}

// No-speech probability: read from the prompt pass at <|startoftranscript|>, or captured at the first
// step when that token starts decoding; both see the same logits.
TEST_F(Generation, NoSpeechProbabilityFromPromptOrFirstStep) {
    const Tokenizer& t = model->tokenizer();
    const std::vector<int> only_sot = {t.sot()};
    for (int beam : {1, 3}) {
        GenerateOptions o;
        o.beam_size = beam;
        o.max_length = 8;
        const float from_prompt = model->generate(encoded, _prompt, o).no_speech_prob;
        const float from_step = model->generate(encoded, only_sot, o).no_speech_prob;
        EXPECT_GT(from_prompt, 0.0f);
        // Comparing the ratio with 1 makes the tolerance relative, so it still means something
        // when the probability is very small.
        EXPECT_NEAR(from_step / from_prompt, 1.0, 1e-4) << "beam " << beam;
        o.return_no_speech_prob = false;
        EXPECT_EQ(model->generate(encoded, _prompt, o).no_speech_prob, 0.0f);
    }
}

// Each input breaks one rule. Valid token ids end at vocab_size - 1, so vocab_size is the first
// one outside. The two buffers below agree with their own stated sizes (10 * 3 = 30 floats, n_mels
// * 7), so only the mismatch with the model can cause the error.
TEST_F(Generation, BadPromptsAreErrors) {
    const std::vector<int> no_sot = {model->tokenizer().transcribe()};
    EXPECT_THROW(model->generate(encoded, no_sot), AsrError);
    const std::vector<int> outside = {model->tokenizer().sot(), model->dims().vocab_size};
    EXPECT_THROW(model->generate(encoded, outside), AsrError);
    EncoderOutput wrong{10, 3, std::vector<float>(30)};
    EXPECT_THROW(model->generate(wrong, _prompt), AsrError);
    Features bad{model->dims().n_mels, 7, std::vector<float>(model->dims().n_mels * 7)};
    EXPECT_THROW(model->encode(bad), AsrError);
}

TEST_F(Generation, SharedModelServesConcurrentCalls) {
    GenerateOptions o;
    o.beam_size = 2;
    const auto expect = model->generate(encoded, _prompt, o).hypotheses[0].ids;
    // Sized before the threads start, so each thread writes its own element without a lock and
    // nothing is reallocated. The elements are read only after every thread has been joined.
    std::vector<std::vector<int>> got(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] { got[i] = model->generate(encoded, _prompt, o).hypotheses[0].ids; });
    for (auto& th : threads)
        th.join();
    for (const auto& g : got)
        EXPECT_EQ(g, expect);
}

} // namespace
