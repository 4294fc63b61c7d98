/*
 * Runs the built transcription program as a child process and judges it by exit status, standard
 * output and standard error. Each test writes its audio into a temporary folder, joins the tool's
 * options, the quick decoding settings and the file paths into one argument list, and hands that
 * to run_process. Output asked for with --json is parsed back line by line, one document for an
 * input file. Status 0 stands for success, 1 for a file or model that failed, and 2 for wrong
 * usage. Some tests also call the audio reader directly, so a fault in reading can be told from a
 * fault in the tool.
 */
#include "core/errors.h"
#include "core/file_io.h"
#include "core/recognition/audio_file.h"
#include "core/recognition/model_hub.h"
#include "support/hub_stand_in.h"
#include "support/process.h"
#include "support/speech_model.h"
#include "support/temp_home.h"
#include "support/test_audio.h"
#include "support/test_models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <sstream>

#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace tessivo;
using ::testing::HasSubstr;

namespace {

// Returned as text because callers use it both as an argument of its own and as part of a shell
// command line.
std::string tool() {
    return test::built_program("src/tools/transcribe/tessivo-transcribe");
}

// Each output line must be a complete document: parse throws on an empty line, on stray text or on
// a document spread over several lines, and that fails the calling test. The newline at the end of
// the output adds no extra entry, and empty output gives an empty vector.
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

// Takes the head by value and appends to that copy, so QUICK stays unchanged when it is the head.
// Nested calls set the order: args({tool, "--json"}, args(QUICK, {wav})) gives the tool, its
// options, the quick settings, then the file.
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
    // None of the three rates is 16 kHz and two of the files are stereo, so reading has to
    // resample each file and mix down two of them before the lengths can agree.
    test::write_audio(wav, speech, 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    test::write_audio(flac, speech, 22050, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    test::write_audio(ogg, speech, 48000, 2, SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    // Every file reads back as 16 kHz mono of the same length.
    for (const auto& f : {wav, flac, ogg}) {
        // 400 samples are 25 ms at 16 kHz, which leaves room for rounding in the resampler and the
        // codecs.
        EXPECT_NEAR(static_cast<double>(recognition::read_audio_file(f).size()), speech.size(), 400.0) << f;
    }

    const auto r = test::run_process(
        args({tool(), "--model-dir", test::model_dir().string(), "--json"}, args(QUICK, {wav, flac, ogg})));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto docs = json_lines(r.out);
    ASSERT_EQ(docs.size(), 3u);
    // Documents must come in the order of the command line, so they are compared by index.
    const std::vector<std::string> files{wav, flac, ogg};
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const auto& d = docs[i];
        EXPECT_EQ(d["file"], files[i]);
        EXPECT_EQ(d["language"], "en");
        EXPECT_TRUE(d["language_probability"].is_number());
        // The tolerance of 0.03 s is 480 samples, a little wider than the 400 allowed for the
        // reader above.
        EXPECT_NEAR(d["duration"].get<double>(), speech.size() / 16000.0, 0.03);
        // This has to be an ASSERT: d is const, and indexing a const JSON array past its end is
        // undefined, so the next check needs the element to exist.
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
            // With --no-fallback no higher temperature is tried after the first, so each segment
            // has to report exactly zero.
            EXPECT_EQ(s["temperature"], 0.0);
        }
        EXPECT_TRUE(d["text"].is_string());
        for (const char* key : {"load", "features", "encode", "decode", "total"}) {
            EXPECT_GE(d["timings"][key].get<double>(), 0.0) << key;
        }
        // The other timings may come out as zero, but a file with speech has at least one window
        // to encode, so this one must be above it.
        EXPECT_GT(d["timings"]["encode"].get<double>(), 0.0);
    }
    // run_process captures standard error, so the tool sees no terminal there. The progress line
    // it would show on one contains the word "window".
    EXPECT_EQ(r.err.find("window"), std::string::npos) << "no progress when standard error is not a terminal";
}

TEST(TranscribeTool, OptionsReachTheDecoder) {
    test::TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    // Three seconds of silence on each side give the voice filter something to remove. If --no-vad
    // were ignored, duration_after_vad would fall below duration.
    test::write_wav(
        wav, test::concat({std::vector<float>(16000 * 3), test::espeak("Options."), std::vector<float>(16000 * 3)}));
    const auto r =
        test::run_process(args({tool(), "--model-dir", test::model_dir().string(), "--json", "--language", "auto",
                                "--without-timestamps", "--no-vad", "--compute-type", "float32", "--task", "translate"},
                               args(QUICK, {wav})));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto d = json_lines(r.out).at(0);
    // The request was "auto", so the document must name the language that was found. Which one it
    // is does not matter here.
    EXPECT_NE(d["language"], "") << "detected";
    EXPECT_EQ(d["speech_regions"].size(), 0u) << "no voice filter";
    EXPECT_DOUBLE_EQ(d["duration_after_vad"].get<double>(), d["duration"].get<double>());

    // A file name that is not UTF-8 still gives valid JSON.
    const auto odd = dir.path() / "odd\xff.wav";
    // The byte 0xFF occurs in no valid UTF-8 text. The hex escape in the name ends at the dot,
    // because a dot is not a hex digit.
    fs::copy_file(wav, odd);
    const auto o =
        test::run_process(args({tool(), "--model-dir", test::model_dir().string(), "--json"}, args(QUICK, {odd})));
    ASSERT_EQ(o.exit_status, 0) << o.err;
    // The parser rejects strings that are not valid UTF-8, so copying the raw file name into the
    // output would make this throw.
    EXPECT_NO_THROW(json_lines(o.out));

    // Plain text: one line for one file.
    const auto plain = test::run_process(args({tool(), "--model-dir", test::model_dir().string()}, args(QUICK, {wav})));
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    // Counting newlines also catches a transcript that is printed as one line per segment.
    EXPECT_EQ(std::count(plain.out.begin(), plain.out.end(), '\n'), 1);
}

TEST(TranscribeTool, ShowsProgressOnATerminal) {
    test::TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    test::write_wav(wav, test::espeak("Progress."));
    // `script` runs the tool with a pseudo-terminal as its standard error.
    std::string command = tool() + " --model-dir " + test::model_dir().string();
    // `script` takes the command as a single string for a shell, so the parts are joined with
    // plain spaces. The paths must therefore hold no spaces or characters special to the shell.
    for (const auto& a : args(QUICK, {wav})) {
        command += " " + a;
    }
    // The flags -q, -e and -c silence the start and end messages, pass on the tool's exit status
    // and give the command. The pseudo-terminal merges both output streams, so the progress text
    // is looked for in r.out and not in r.err.
    const auto r = test::run_process({"script", "-qec", command, "/dev/null"});
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr(wav.string() + ": window 1/1"));
}

TEST(TranscribeTool, UsesTheHubCacheForAModelSize) {
    test::TempDir cache;
    test::HubStandIn hub("Systran/faster-whisper-tiny", test::model_dir());
    // Fills the cache before the tool starts. The tool is then given only the cache folder,
    // through HUGGINGFACE_HUB_CACHE.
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
    // The text starts with the RIFF mark but has no valid header after it, so looking at the first
    // four bytes alone would not reveal the problem.
    write_file_atomically(bad, "RIFF, but not really audio");
    const auto missing = dir.path() / "missing.flac";

    // Unreadable files fail alone; the others are still transcribed.
    const auto r = test::run_process(
        args({tool(), "--model-dir", test::model_dir().string(), "--json"}, args(QUICK, {bad, good, missing})));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_THAT(r.err, HasSubstr(bad.string()));
    EXPECT_THAT(r.err, HasSubstr(missing.string()));
    const auto docs = json_lines(r.out);
    // Failed files get a document too, with "error" in place of "text", so positions still match
    // the command line.
    ASSERT_EQ(docs.size(), 3u);
    EXPECT_TRUE(docs[0].contains("error"));
    EXPECT_EQ(docs[1]["file"], good.string());
    EXPECT_TRUE(docs[1].contains("text"));
    EXPECT_TRUE(docs[2].contains("error"));

    // A folder that holds no model.
    const auto no_model = test::run_process({tool(), "--model-dir", dir.path().string(), good.string()});
    // The folder exists but has no model in it, which is a failure while running and gives 1. A
    // folder that does not exist, as in the table below, counts as wrong usage and gives 2.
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
        // The last row of the table is empty, so the tool runs without a single argument, not even
        // a file.
        const auto u = test::run_process(args({tool()}, bad_args));
        EXPECT_EQ(u.exit_status, 2) << ::testing::PrintToString(bad_args) << u.err;
        EXPECT_FALSE(u.err.empty());
    }
}

namespace {

// A 16-bit mono PCM WAV whose header declares `rate`, with `bytes` of data.
std::string wav_declaring(std::uint32_t rate, std::uint32_t bytes) {
    std::string out;
    // Writes the low byte first, as WAV requires, whatever the byte order of the machine: 400000
    // is 0x00061A80 and becomes 80 1A 06 00.
    const auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto u16 = [&](std::uint16_t v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    };
    out += "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make 36, plus the data. For 96000 bytes it is 96036.
    u32(36 + bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    // Bytes per second: one channel of two-byte samples, so twice the rate.
    u32(rate * 2);
    u16(2);
    u16(16);
    out += "data";
    u32(bytes);
    // 37 is odd, so the pattern runs through all 256 byte values before it repeats, and the data
    // is not silence.
    for (std::uint32_t i = 0; i < bytes; ++i)
        out += static_cast<char>((i * 37) & 0xFF);
    return out;
}

} // namespace

// Hostile audio files: a header that declares 1 Hz (once resampled into
// gigabytes), a rate above any real one, a FIFO (once waited on for ever),
// /dev/zero. Each is refused at once with its reason; the good file after
// them is still transcribed.
TEST(TranscribeTool, HostileAudioFilesAreRefusedAtOnce) {
    test::TempDir dir;
    const auto one_hz = dir.path() / "one_hz.wav";
    const auto too_fast = dir.path() / "too_fast.wav";
    const auto fifo = dir.path() / "fifo.wav";
    const auto good = dir.path() / "good.wav";
    // 96000 bytes are 48000 samples, which at 1 Hz claim to last 48000 seconds. At 16 kHz that
    // would be 768 million samples, about 3 GB as floats.
    write_file_atomically(one_hz, wav_declaring(1, 96000));
    write_file_atomically(too_fast, wav_declaring(400000, 96000));
    // Nothing ever writes to this FIFO, so a plain open for reading would block.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::write_wav(good, test::espeak("Still here."));
    for (const auto& f : {one_hz, too_fast, fifo, fs::path("/dev/zero")}) {
        EXPECT_THROW(recognition::read_audio_file(f), Error) << f;
    }

    // `timeout` ends a hanging tool after 60 seconds with status 124, so a hang fails the status
    // check below and does not block the whole test run.
    const auto r = test::run_process(
        args({"timeout", "60", tool(), "--model-dir", test::model_dir().string(), "--json"},
             args(QUICK, {one_hz.string(), too_fast.string(), fifo.string(), "/dev/zero", good.string()})));
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("a sample rate of 1 Hz is outside 1000 to 384000 Hz"));
    EXPECT_THAT(r.err, HasSubstr("a sample rate of 400000 Hz is outside"));
    EXPECT_THAT(r.err, HasSubstr(fifo.string() + ": not a regular file"));
    EXPECT_THAT(r.err, HasSubstr("/dev/zero: not a regular file"));
    const auto docs = json_lines(r.out);
    ASSERT_EQ(docs.size(), 5u);
    EXPECT_TRUE(docs[4].contains("text")) << docs[4].dump();
}

// Audio past the length limit is skipped, and the tool says how much.
TEST(TranscribeTool, AudioPastTheLengthLimitIsSkippedAndReported) {
    test::TempDir dir;
    const auto wav = dir.path() / "long.wav";
    // At 44.1 kHz stereo the limit of 2 s is 88200 frames in the file but 32000 samples after
    // resampling, so mixing up the two rates would show. The 5 s of silence make the file longer
    // than the limit however short the speech is.
    test::write_audio(wav, test::concat({test::espeak("The first part."), std::vector<float>(16000 * 5)}), 44100, 2,
                      SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    const auto whole = recognition::load_audio_file(wav, {});
    EXPECT_EQ(whole.seconds_skipped, 0.0);
    const auto cut = recognition::load_audio_file(wav, {.max_seconds = 2.0});
    EXPECT_NEAR(static_cast<double>(cut.samples.size()), 32000.0, 100.0);
    // The skipped part is measured against the length of the file: a file of 6.5 s cut at 2 s
    // reports 4.5 s.
    EXPECT_NEAR(cut.seconds_skipped, whole.seconds_in_file - 2.0, 0.01);

    const auto r = test::run_process(
        args({tool(), "--model-dir", test::model_dir().string(), "--json", "--max-duration", "2"}, args(QUICK, {wav})));
    // Cutting at the limit is not a failure: the status stays 0 and the notice goes to standard
    // error, away from the JSON.
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("transcribed the first 2.0 s; skipped"));
    const auto d = json_lines(r.out).at(0);
    EXPECT_NEAR(d["skipped_seconds"].get<double>(), whole.seconds_in_file - 2.0, 0.01);
    EXPECT_LE(d["duration"].get<double>(), 2.01);
}

// A model folder's files are read only when they are regular files.
TEST(TranscribeTool, ModelFolderWithAFifoFailsAtOnce) {
    test::TempDir dir;
    const auto model = dir.path() / "model";
    fs::create_directories(model);
    // Both possible vocabulary names are left out, so the FIFO made below is the only vocabulary
    // in the folder and every other file is a true copy.
    for (const auto& entry : fs::directory_iterator(test::model_dir())) {
        if (entry.path().filename() != "vocabulary.txt" && entry.path().filename() != "vocabulary.json")
            fs::copy_file(entry.path(), model / entry.path().filename());
    }
    ASSERT_EQ(::mkfifo((model / "vocabulary.txt").c_str(), 0600), 0);
    const auto wav = dir.path() / "speech.wav";
    test::write_wav(wav, test::espeak("Never read."));
    const auto r = test::run_process({"timeout", "60", tool(), "--model-dir", model.string(), wav.string()});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr("vocabulary.txt: not a regular file"));
}

// The trained model served as "tiny" by a hub found through HF_ENDPOINT: it
// lands in the cache HF_HOME names and recognises the speech.
TEST(TranscribeTool, DownloadsAModelSizeThroughTheHubVariables) {
    // The macro introduces `trained`, the model folder used below. This test compares recognised
    // words, which the model used by the other tests is not asked for.
    TESSIVO_REQUIRE_SPEECH_MODEL(trained);
    test::TempDir home;
    test::HubStandIn hub("Systran/faster-whisper-tiny", trained);
    test::TempDir dir;
    const auto wav = dir.path() / "speech.wav";
    test::write_wav(wav, test::espeak("Please call me back tomorrow morning."));
    // Runs without QUICK, so the default search is used. The empty variables keep values from the
    // surrounding environment from moving the cache or forbidding the download.
    const auto r = test::run_process({tool(), "--model", "tiny", "--json", wav.string()},
                                     {{"HOME", home.path().string()},
                                      {"HF_ENDPOINT", hub.endpoint()},
                                      {"HF_HOME", (home.path() / "hf").string()},
                                      {"HF_HUB_CACHE", ""},
                                      {"HUGGINGFACE_HUB_CACHE", ""},
                                      {"HF_HUB_OFFLINE", ""}});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto docs = json_lines(r.out);
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_THAT(docs[0]["text"].get<std::string>(), HasSubstr("call me back tomorrow")) << r.out;
    EXPECT_GE(hub.requests().size(), 1u);
    const fs::path snapshot = home.path() / "hf" / "hub" / "models--Systran--faster-whisper-tiny" / "snapshots";
    // is_regular_file follows symbolic links, so a snapshot entry that links to a stored file
    // passes as well.
    EXPECT_TRUE(fs::is_regular_file(snapshot / hub.commit() / "model.bin"));
}
