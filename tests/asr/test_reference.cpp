// Reproduces recorded reference outputs for every model directory found under
// $TESSIVO_ASR_REFERENCE_DIR (<name>/model, <name>/golden_meta.json, <name>/ref_<type>/...,
// inputs/ beside them): features, encoder output, forced-path logits, greedy and beam
// sequences with scores and no-speech probability, timestamp-rule logits and language probabilities.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "asr/decoding/logits_rules.h"
#include "asr/kernels/ops.h"
#include "asr/whisper_runtime.h"
#include "npy.h"

namespace fs = std::filesystem;
using namespace tessivo::asr;
using tessivo::asr::test::Npy;
using tessivo::asr::test::read_npy;

namespace {

fs::path reference_root() {
    const char* v = std::getenv("TESSIVO_ASR_REFERENCE_DIR");
    return v ? fs::path(v) : fs::path();
}

struct Case {
    std::string name;    // model folder name
    std::string compute; // "float32" or "int8"
    bool has_ref;        // ref_<compute> exists (otherwise int8 is checked against ref_float32)
};

std::vector<Case> discover() {
    std::vector<Case> out;
    const fs::path root = reference_root();
    std::error_code ec;
    if (root.empty() || !fs::is_directory(root, ec))
        return out;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root, ec))
        if (fs::exists(e.path() / "golden_meta.json"))
            names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        if (fs::exists(root / n / "ref_float32"))
            out.push_back({n, "float32", true});
        out.push_back({n, "int8", fs::exists(root / n / "ref_int8")});
    }
    return out;
}

nlohmann::json read_json(const fs::path& p) {
    std::ifstream in(p);
    return nlohmann::json::parse(in);
}

std::shared_ptr<const WhisperRuntime> model_for(const Case& c) {
    static std::mutex mu;
    static std::map<std::string, std::shared_ptr<const WhisperRuntime>> cache;
    std::lock_guard lock(mu);
    auto& slot = cache[c.name + "/" + c.compute];
    if (!slot)
        slot = WhisperRuntime::load(reference_root() / c.name / "model", {c.compute, 2});
    return slot;
}

// int8 comparisons: a top-1 margin (log-prob) below this is a near-tie that activation rounding may flip;
// mean log-probs of one sequence under two int8 implementations agree this closely.
constexpr double INT8_NEAR_TIE = 1.5;
constexpr double INT8_SCORE_TOLERANCE = 0.02;

struct Diff {
    double max_abs = 0, max_ref = 0, cosine = 1;
};

Diff compare(const float* a, const float* ref, size_t n) {
    Diff d;
    double dot = 0, na = 0, nr = 0;
    for (size_t i = 0; i < n; ++i) {
        d.max_abs = std::max(d.max_abs, std::fabs(static_cast<double>(a[i]) - ref[i]));
        d.max_ref = std::max(d.max_ref, std::fabs(static_cast<double>(ref[i])));
        dot += static_cast<double>(a[i]) * ref[i];
        na += static_cast<double>(a[i]) * a[i];
        nr += static_cast<double>(ref[i]) * ref[i];
    }
    d.cosine = (na > 0 && nr > 0) ? dot / std::sqrt(na * nr) : 1.0;
    return d;
}

GenerateOptions options_from(const nlohmann::json& o) {
    GenerateOptions g;
    g.beam_size = o.value("beam_size", 5);
    g.patience = o.value("patience", 1.0f);
    g.length_penalty = o.value("length_penalty", 1.0f);
    g.max_length = o.value("max_length", 448);
    g.return_scores = o.value("return_scores", true);
    g.return_no_speech_prob = o.value("return_no_speech_prob", true);
    g.suppress_blank = o.value("suppress_blank", true);
    g.suppress_tokens = o.value("suppress_tokens", std::vector<int>{-1});
    g.max_initial_timestamp_index = o.value("max_initial_timestamp_index", 50);
    g.return_logits_vocab = o.value("return_logits_vocab", false);
    return g;
}

// A sequence re-scored by our model: teacher forcing gives the raw logits of every step, the
// logits rules of a free run are applied to them here, so each step sees exactly what a search would.
struct PathScore {
    double score = 0;              // cumulative log-prob / length (the reference's score)
    std::vector<double> margin;    // per step: top-1 minus top-2 log-prob
    std::vector<bool> chosen_top1; // per step: the sequence's token is our most likely one
};

std::optional<PathScore> score_path(const WhisperRuntime& model, const EncoderOutput& enc,
                                    const std::vector<int>& prompt, const nlohmann::json& run_options,
                                    const nlohmann::json& config, const std::vector<int>& ids) {
    const Tokenizer& tok = model.tokenizer();
    const int vocab = model.dims().vocab_size;
    const GenerateOptions o = options_from(run_options);
    const int start_step = static_cast<int>(prompt.size()) - 1;
    const int max_length = std::min(o.max_length, model.dims().n_text_ctx);
    const int max_steps = std::min(max_length / 2, max_length - start_step);
    const bool ended = static_cast<int>(ids.size()) < max_steps; // stopped by end-of-text
    std::vector<int> path = ids;
    if (ended)
        path.push_back(tok.eot());
    GenerateOptions f;
    f.beam_size = 1;
    f.suppress_tokens = {};
    f.suppress_blank = false;
    f.return_logits_vocab = true;
    f.max_length = 2 * static_cast<int>(path.size() + 2) + static_cast<int>(prompt.size());
    if (f.max_length > model.dims().n_text_ctx)
        return std::nullopt;
    std::vector<int> forced = prompt;
    forced.insert(forced.end(), path.begin(), path.end());
    GenerationResult r = model.generate(enc, forced, f);
    const auto& rows = r.hypotheses.at(0).logits;
    if (rows.size() < path.size())
        return std::nullopt;

    LogitsRules rules;
    std::vector<int> suppress;
    for (int id : o.suppress_tokens) {
        if (id == -1)
            for (int s : config.value("suppress_ids", std::vector<int>{}))
                suppress.push_back(s);
        else
            suppress.push_back(id);
    }
    if (!suppress.empty())
        rules.push_back(std::make_unique<SuppressTokens>(suppress));
    if (o.suppress_blank)
        rules.push_back(std::make_unique<SuppressBlank>(config.value("suppress_ids_begin", std::vector<int>{})));
    if (prompt.back() != tok.no_timestamps())
        rules.push_back(std::make_unique<TimestampRules>(
            tok.eot(), tok.no_timestamps(), tok.timestamp_begin(),
            std::min(vocab - 1, tok.timestamp_begin() + o.max_initial_timestamp_index)));

    PathScore p;
    double cumulative = 0;
    for (size_t k = 0; k < path.size(); ++k) {
        std::vector<float> row = rows[k];
        for (const auto& rule : rules)
            rule->apply(row.data(), vocab, std::span<const int>(ids.data(), std::min(k, ids.size())),
                        StepContext{static_cast<int>(k), 0});
        kernels::log_softmax(row.data(), vocab);
        std::vector<float> top(row);
        std::partial_sort(top.begin(), top.begin() + 2, top.end(), std::greater<>());
        cumulative += row[path[k]];
        p.margin.push_back(static_cast<double>(top[0]) - top[1]);
        p.chosen_top1.push_back(row[path[k]] == top[0]);
    }
    p.score = cumulative / static_cast<double>(std::max<size_t>(ids.size(), 1));
    return p;
}

class Reference : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        _c = GetParam();
        _dir = reference_root() / _c.name;
        _ref = _dir / (_c.has_ref ? "ref_" + _c.compute : "ref_float32");
        _meta = read_json(_dir / "golden_meta.json");
        _model = model_for(_c);
        _exact = _c.compute == "float32";
        _vs_float = !_c.has_ref; // int8 against float32 records
    }
    EncoderOutput reference_encoding() const {
        Npy e = read_npy(_ref / "encoder_output.npy");
        return {static_cast<int>(e.shape[1]), static_cast<int>(e.shape[2]), e.data};
    }
    Case _c;
    fs::path _dir, _ref;
    nlohmann::json _meta;
    std::shared_ptr<const WhisperRuntime> _model;
    bool _exact = true, _vs_float = false;
};

TEST_P(Reference, FeaturesAndWindowMatch) {
    if (_c.compute != "float32" && _c.has_ref)
        GTEST_SKIP() << "features do not depend on the compute type";
    const int n_mels = _meta["n_mels"];
    ASSERT_EQ(_model->dims().n_mels, n_mels);
    Npy wave = read_npy(_dir.parent_path() / "inputs" / "speech_waveform.npy");
    Features f = _model->features(wave.data);
    Npy expect = read_npy(_dir.parent_path() / "inputs" / ("features_" + std::to_string(n_mels) + "mel.npy"));
    ASSERT_EQ(f.n_mels, expect.shape[0]);
    ASSERT_EQ(f.frames, expect.shape[1]);
    Diff d = compare(f.data.data(), expect.data.data(), f.data.size());
    EXPECT_LT(d.max_abs, 2e-4) << "log-mel features";
    Features w = pad_or_trim(f, 0, f.frames - 1);
    Npy window = read_npy(_dir.parent_path() / "inputs" / ("mel_window_" + std::to_string(n_mels) + "mel.npy"));
    ASSERT_EQ(static_cast<size_t>(w.n_mels) * w.frames, window.data.size());
    EXPECT_LT(compare(w.data.data(), window.data.data(), window.data.size()).max_abs, 2e-4) << "30 s window";
}

TEST_P(Reference, EncoderOutputMatches) {
    const int n_mels = _meta["n_mels"];
    Npy window = read_npy(_dir.parent_path() / "inputs" / ("mel_window_" + std::to_string(n_mels) + "mel.npy"));
    Features w{n_mels, N_FRAMES, window.data};
    EncoderOutput out = _model->encode(w);
    Npy expect = read_npy(_ref / "encoder_output.npy");
    ASSERT_EQ(static_cast<size_t>(out.frames) * out.d_model, expect.data.size());
    Diff d = compare(out.data.data(), expect.data.data(), expect.data.size());
    if (_exact) {
        EXPECT_LT(d.max_abs, 2e-5 * std::max(1.0, d.max_ref)) << "max |ref| " << d.max_ref;
    } else {
        EXPECT_GT(d.cosine, _vs_float ? 0.999 : 0.9999);
        EXPECT_LT(d.max_abs, (_vs_float ? 0.05 : 0.02) * d.max_ref) << "cosine " << d.cosine;
    }
    RecordProperty("encoder_max_abs", std::to_string(d.max_abs));
}

TEST_P(Reference, ForcedPathLogitsMatch) {
    auto runs = read_json(_ref / "generate.json");
    Npy expect = read_npy(_ref / "logits_raw_forced.npy");
    const int vocab = _model->dims().vocab_size;
    for (const auto& run : runs) {
        if (run["run"] != "raw_forced_path")
            continue;
        std::vector<int> prompt = run["prompt_ids"];
        GenerateOptions g = options_from(run["options"]);
        g.return_logits_vocab = true;
        GenerationResult r = _model->generate(reference_encoding(), prompt, g);
        ASSERT_FALSE(r.hypotheses.empty());
        const auto& rows = r.hypotheses[0].logits;
        const size_t n = expect.shape[0];
        ASSERT_GE(rows.size(), n);
        double cosine_sum = 0;
        for (size_t k = 0; k < n; ++k) {
            const float* e = expect.data.data() + k * vocab;
            Diff d = compare(rows[k].data(), e, vocab);
            // top-1 margin of the reference row decides whether the argmax must agree
            std::vector<float> sorted(e, e + vocab);
            std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<>());
            const int arg = static_cast<int>(std::max_element(rows[k].begin(), rows[k].end()) - rows[k].begin());
            const int ref_arg = static_cast<int>(std::max_element(e, e + vocab) - e);
            if (_exact) {
                EXPECT_LT(d.max_abs, 2e-4 * std::max(1.0, d.max_ref / 10)) << "row " << k;
                EXPECT_EQ(arg, ref_arg) << "row " << k;
            } else {
                // Against int8 records every row agrees closely; against float32 records single rows
                // can drift further (the reference's own worst row is 0.9986), the mean may not.
                EXPECT_GT(d.cosine, _vs_float ? 0.99 : 0.999) << "row " << k;
                EXPECT_LT(d.max_abs, _vs_float ? 6.0 : 2.5) << "row " << k;
                cosine_sum += d.cosine;
                if (sorted[0] - sorted[1] > (_vs_float ? 2.5 : 1.5)) {
                    EXPECT_EQ(arg, ref_arg) << "row " << k << " margin " << sorted[0] - sorted[1];
                }
            }
        }
        if (!_exact) {
            EXPECT_GT(cosine_sum / n, _vs_float ? 0.998 : 0.9995) << "mean cosine over the forced path";
        }
    }
}

TEST_P(Reference, GenerationMatches) {
    if (_vs_float)
        GTEST_SKIP() << "int8 sequences are only compared with int8 records";
    auto runs = read_json(_ref / "generate.json");
    const auto config = read_json(_dir / "model" / "config.json");
    const EncoderOutput enc = reference_encoding();
    for (const auto& run : runs) {
        if (run["run"] == "raw_forced_path")
            continue;
        SCOPED_TRACE(run["run"].get<std::string>());
        std::vector<int> prompt = run["prompt_ids"];
        const GenerateOptions g = options_from(run["options"]);
        GenerationResult r = _model->generate(enc, prompt, g);
        ASSERT_FALSE(r.hypotheses.empty());
        const auto& ids = run["sequences_ids"];
        std::vector<int> expect = ids.size() && ids[0].is_array() ? ids[0] : ids;
        const auto& got = r.hypotheses[0].ids;
        const double score = run["score"].is_array() ? run["score"][0].get<double>() : run["score"].get<double>();
        const double nsp = run["no_speech_prob"];
        if (_exact) {
            EXPECT_EQ(got, expect);
            EXPECT_NEAR(r.hypotheses[0].score, score, 1e-4);
        } else {
            // int8: a 1e-7 difference in a float activation (another sgemm code path, another CPU) can
            // move a quantised value by one step, which flips steps whose top two candidates are a
            // near-tie. So the record is checked where its own margin decides it, and our result is
            // checked against our own model: both sequences are re-scored by teacher forcing with the
            // logits rules applied here.
            const auto recorded = score_path(*_model, enc, prompt, run["options"], config, expect);
            const auto ours = score_path(*_model, enc, prompt, run["options"], config, got);
            ASSERT_TRUE(recorded && ours) << "sequence too long to re-score";
            // The model's numbers along the whole recorded path.
            EXPECT_NEAR(recorded->score, score, INT8_SCORE_TOLERANCE) << "recorded sequence re-scored";
            // Our tokens equal the record up to its first near-tie.
            size_t decided = 0;
            while (decided < expect.size() && recorded->chosen_top1[decided] &&
                   recorded->margin[decided] > INT8_NEAR_TIE)
                ++decided;
            size_t same = 0;
            while (same < got.size() && same < expect.size() && got[same] == expect[same])
                ++same;
            EXPECT_GE(same, decided) << "common prefix; the record's first near-tie is at step " << decided;
            // Our search reports the score its tokens have under the rules, and found what it should:
            // greedy the most likely token at every step, beam nothing worse than the recorded sequence.
            // (A beam batch and a single row differ in float rounding, so the same tokens re-scored
            // may move by a few thousandths; a token a rule forbids would cost far more.)
            EXPECT_NEAR(r.hypotheses[0].score, ours->score, INT8_SCORE_TOLERANCE / 4) << "our hypothesis re-scored";
            if (g.beam_size == 1) {
                for (size_t k = 0; k < ours->chosen_top1.size(); ++k)
                    EXPECT_TRUE(ours->chosen_top1[k] || ours->margin[k] < 1e-3) << "greedy step " << k;
            } else {
                EXPECT_GE(ours->score, recorded->score - INT8_SCORE_TOLERANCE) << "beam result worse than the record";
            }
            if (got == expect) {
                EXPECT_NEAR(r.hypotheses[0].score, score, INT8_SCORE_TOLERANCE);
            }
        }
        EXPECT_NEAR(std::log(std::max(1e-38, static_cast<double>(r.no_speech_prob))), std::log(std::max(1e-38, nsp)),
                    _exact ? 1e-2 : 0.5)
            << r.no_speech_prob << " vs " << nsp;
    }
}

// The first generate() call made while transcribing the clip (window at offset 0, explicit
// suppress list, beam 5), recorded with its result.
TEST_P(Reference, TranscriptionCallsMatch) {
    if (!_exact)
        GTEST_SKIP() << "int8 beams diverge at near-ties; covered by GenerationMatches";
    const EncoderOutput enc = reference_encoding();
    int calls = 0;
    for (const char* file : {"transcribe_timestamps.json", "transcribe_notimestamps.json"}) {
        if (!fs::exists(_ref / file))
            continue;
        // Only the first call is known to decode the window at offset 0 (the recorded encoder output).
        const auto record = read_json(_ref / file);
        if (record["generate_calls"].empty())
            continue;
        {
            const auto& call = record["generate_calls"][0];
            SCOPED_TRACE(file);
            std::vector<int> prompt = call["prompt"];
            GenerationResult r = _model->generate(enc, prompt, options_from(call["options"]));
            ASSERT_FALSE(r.hypotheses.empty());
            EXPECT_EQ(r.hypotheses[0].ids, call["sequences_ids"][0].get<std::vector<int>>());
            EXPECT_NEAR(r.hypotheses[0].score, call["scores"][0].get<double>(), 1e-4);
            EXPECT_NEAR(std::log(r.no_speech_prob), std::log(call["no_speech_prob"].get<double>()), 1e-2);
            ++calls;
        }
    }
    if (calls == 0)
        GTEST_SKIP() << "no transcription records";
}

TEST_P(Reference, TimestampRuleLogitsMatch) {
    if (!_exact)
        GTEST_SKIP() << "recorded at float32 only";
    if (!fs::exists(_ref / "logits_greedy_timestamps.npy"))
        GTEST_SKIP() << "no record";
    auto runs = read_json(_ref / "generate.json");
    Npy expect = read_npy(_ref / "logits_greedy_timestamps.npy");
    const int vocab = _model->dims().vocab_size;
    for (const auto& run : runs) {
        if (run["run"] != "greedy_timestamps")
            continue;
        GenerateOptions g = options_from(run["options"]);
        g.return_logits_vocab = true;
        std::vector<int> prompt = run["prompt_ids"];
        GenerationResult r = _model->generate(reference_encoding(), prompt, g);
        const auto& rows = r.hypotheses.at(0).logits;
        ASSERT_GE(rows.size(), static_cast<size_t>(expect.shape[0]));
        for (int k = 0; k < expect.shape[0]; ++k) {
            const float* e = expect.data.data() + static_cast<size_t>(k) * vocab;
            int disabled_mismatch = 0;
            double max_abs = 0;
            for (int i = 0; i < vocab; ++i) {
                const bool ed = e[i] < -1e37f, gd = rows[k][i] < -1e37f;
                if (ed != gd)
                    ++disabled_mismatch;
                else if (!ed)
                    max_abs = std::max(max_abs, std::fabs(static_cast<double>(rows[k][i]) - e[i]));
            }
            EXPECT_EQ(disabled_mismatch, 0) << "row " << k;
            EXPECT_LT(max_abs, 2e-4) << "row " << k;
        }
    }
}

TEST_P(Reference, LanguageProbabilitiesMatch) {
    auto expect = read_json(_ref / "detect_language.json");
    auto got = _model->detect_language(reference_encoding());
    ASSERT_EQ(got.size(), expect["all"].size());
    std::map<std::string, double> by_code;
    for (const auto& item : got)
        by_code["<|" + item.code + "|>"] = item.probability;
    double max_abs = 0;
    for (const auto& item : expect["all"])
        max_abs = std::max(max_abs, std::fabs(by_code.at(item[0].get<std::string>()) - item[1].get<double>()));
    EXPECT_LT(max_abs, _exact ? 1e-4 : (_vs_float ? 0.15 : 0.1));
    if (_exact) {
        EXPECT_EQ("<|" + got[0].code + "|>", expect["all"][0][0].get<std::string>());
    }
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
    std::string s = info.param.name + "_" + info.param.compute;
    for (auto& ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Models, Reference, ::testing::ValuesIn(discover()), case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Reference);

TEST(ReferenceSet, PresentWhenRequired) {
    const bool required = std::getenv("TESSIVO_ASR_REFERENCE_REQUIRED") != nullptr;
    if (discover().empty()) {
        if (required)
            FAIL() << "no reference model directories under " << reference_root();
        GTEST_SKIP() << "no reference model directories under " << reference_root();
    }
}

} // namespace
