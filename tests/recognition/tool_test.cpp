#include "core/file_io.h"
#include "core/recognition/audio_file.h"
#include "core/recognition/model_hub.h"
#include "recognition/hub_stand_in.h"
#include "recognition/test_audio.h"
#include "recognition/test_models.h"
#include "support/process.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <sstream>

namespace fs = std::filesystem;
using namespace tessivo;
using ::testing::HasSubstr;

namespace {

std::string tool() {
    return test::built_program("src/tools/transcribe/tessivo-transcribe");
}

std::vector<nlohmann::json> json_lines(const std::string& out) {
    std::vector<nlohmann::json> docs;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        docs.push_back(nlohmann::json::parse(line));
    }
    return docs;
}

// Fast decoding settings: the flow is under test, not the search.
const std::vector<std::string> QUICK{"--no-fallback", "--beam-size", "1", "--threads", "1"};

std::vector<std::string> args(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

} // namespace

TEST(TranscribeTool, JsonForEveryFormatRateAndChannelCount) {
    test::TempDir dir;
    const auto speech = test::espeak("Reading files of every kind.");
    const auto wav = dir.path() / "stereo44k.wav";
    const auto flac = dir.path() / "mono22k.flac";
    const auto ogg = dir.path() / "stereo48k.ogg";
    test::write_audio(wav, speech, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    test::write_audio(flac, speech, 22050, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    test::write_audio(ogg, speech, 48000, 2, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    // Every file reads back as 16 kHz mono of the same length.
    for (const auto& f : {wav, flac, ogg}) {
        EXPECT_NEAR(static_cast<double>(recognition::read_audio_file(f).size()), speech.size(), 400.0) << f;
    }

    const auto r = test::run_process(
        args({tool(), "--model-dir", test::model_dir().string(), "--json"}, args(QUICK, {wav, flac, ogg})));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto docs = json_lines(r.out);
    ASSERT_EQ(docs.size(), 3u);
    const std::vector<std::string> files{wav, flac, ogg};
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const auto& d = docs[i];
        EXPECT_EQ(d["file"], files[i]);
        EXPECT_EQ(d["language"], "en");
        EXPECT_TRUE(d["language_probability"].is_number());
        EXPECT_NEAR(d["duration"].get<double>(), speech.size() / 16000.0, 0.03);
        ASSERT_EQ(d["speech_regions"].size(), 1u) << d.dump();
        EXPECT_LT(d["speech_regions"][0]["start"].get<double>(), d["speech_regions"][0]["end"].get<double>());
        ASSERT_TRUE(d["segments"].is_array());
        std::string joined;
        for (const auto& s : d["segments"]) {
            for (const char* key : {"start", "end", "avg_logprob", "no_speech_prob", "temperature"}) {
                EXPECT_TRUE(s[key].is_number()) << key;
            }
            EXPECT_TRUE(s["text"].is_string());
            EXPECT_TRUE(s["tokens"].is_array());
            EXPECT_EQ(s["temperature"], 0.0);
        }
        EXPECT_TRUE(d["text"].is_string());
        for (const char* key : {"load", "features", "encode", "decode", "total"}) {
            EXPECT_GE(d["timings"][key].get<double>(), 0.0) << key;
        }
        EXPECT_GT(d["timings"]["encode"].get<double>(), 0.0);
    }
    EXPECT_EQ(r.err.find("window"), std::string::npos) << "no progress when standard error is not a terminal";
}

TEST(TranscribeTool, OptionsReachTheDecoder) {
    test::TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    test::write_wav(
        wav, test::concat({std::vector<float>(16000 * 3), test::espeak("Options."), std::vector<float>(16000 * 3)}));
    const auto r =
        test::run_process(args({tool(), "--model-dir", test::model_dir().string(), "--json", "--language", "auto",
                                "--without-timestamps", "--no-vad", "--compute-type", "float32", "--task", "translate"},
                               args(QUICK, {wav})));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto d = json_lines(r.out).at(0);
    EXPECT_NE(d["language"], "") << "detected";
    EXPECT_EQ(d["speech_regions"].size(), 0u) << "no voice filter";
    EXPECT_DOUBLE_EQ(d["duration_after_vad"].get<double>(), d["duration"].get<double>());

    // A file name that is not UTF-8 still gives valid JSON.
    const auto odd = dir.path() / "odd\xff.wav";
    fs::copy_file(wav, odd);
    const auto o =
        test::run_process(args({tool(), "--model-dir", test::model_dir().string(), "--json"}, args(QUICK, {odd})));
    ASSERT_EQ(o.exit_status, 0) << o.err;
    EXPECT_NO_THROW(json_lines(o.out));

    // Plain text: one line for one file.
    const auto plain = test::run_process(args({tool(), "--model-dir", test::model_dir().string()}, args(QUICK, {wav})));
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1);
}

TEST(TranscribeTool, ShowsProgressOnATerminal) {
    test::TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    test::write_wav(wav, test::espeak("Progress."));
    // `script` runs the tool with a pseudo-terminal as its standard error.
    std::string command = tool() + " --model-dir " + test::model_dir().string();
    for (const auto& a : args(QUICK, {wav})) {
        command += " " + a;
    }
    const auto r = test::run_process({"script", "-qec", command, "/dev/null"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(wav.string() + ": window 1/1"));
}

TEST(TranscribeTool, UsesTheHubCacheForAModelSize) {
    test::TempDir cache;
    test::HubStandIn hub("Systran/faster-whisper-tiny", test::model_dir());
    recognition::ModelHub(hub.endpoint(), cache.path()).fetch("Systran/faster-whisper-tiny");
    test::TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    test::write_wav(wav, test::espeak("Cached."));
    const auto before = hub.requests().size();
    const auto r = test::run_process(args({tool(), "--model", "tiny", "--json"}, args(QUICK, {wav})),
                                     {{"HUGGINGFACE_HUB_CACHE", cache.path().string()}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(json_lines(r.out).size(), 1u);
    EXPECT_EQ(hub.requests().size(), before);
}

TEST(TranscribeTool, ClearErrorsAndNonZeroStatus) {
    test::TempDir dir;
    const auto good = dir.path() / "good.wav";
    test::write_wav(good, test::espeak("Still processed."));
    const auto bad = dir.path() / "broken.wav";
    write_file_atomically(bad, "RIFF, but not really audio");
    const auto missing = dir.path() / "missing.flac";

    // Unreadable files fail alone; the others are still transcribed.
    const auto r = test::run_process(
        args({tool(), "--model-dir", test::model_dir().string(), "--json"}, args(QUICK, {bad, good, missing})));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, HasSubstr(bad.string()));
    EXPECT_THAT(r.err, HasSubstr(missing.string()));
    const auto docs = json_lines(r.out);
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_TRUE(docs[0].contains("error"));
    EXPECT_EQ(docs[1]["file"], good.string());
    EXPECT_TRUE(docs[1].contains("text"));
    EXPECT_TRUE(docs[2].contains("error"));

    // A folder that holds no model.
    const auto no_model = test::run_process({tool(), "--model-dir", dir.path().string(), good.string()});
    EXPECT_EQ(no_model.exit_status, 1);
    EXPECT_THAT(no_model.err, HasSubstr("cannot load the model"));

    // Bad options: usage error, status 2.
    for (const auto& bad_args :
         std::vector<std::vector<std::string>>{{"--task", "summarise", good.string()},
                                               {"--beam-size", "0", good.string()},
                                               {"--compute-type", "int4", good.string()},
                                               {"--model", "tiny", "--model-dir", dir.path().string(), good.string()},
                                               {"--model-dir", (dir.path() / "nowhere").string(), good.string()},
                                               {"--frobnicate", good.string()},
                                               {}}) {
        const auto u = test::run_process(args({tool()}, bad_args));
        EXPECT_EQ(u.exit_status, 2) << ::testing::PrintToString(bad_args) << u.err;
        EXPECT_FALSE(u.err.empty());
    }
}
