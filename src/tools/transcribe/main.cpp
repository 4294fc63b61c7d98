// tessivo-transcribe: recognises speech in audio files with the same engine
// as the desktop program, for headless use, benchmarking and checking.

#include "core/logging.h"
#include "core/recognition/audio_file.h"
#include "core/recognition/library_paths.h"
#include "core/recognition/transcriber.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <unistd.h>

namespace {

using namespace tessivo;
namespace fs = std::filesystem;

// The initial values are the command line's defaults: the parser overwrites a field only when its
// option is given.
struct Arguments {
    std::string model = "base";
    std::string model_dir;
    std::string language = "en";
    std::string task = "transcribe";
    int beam_size = 5;
    bool no_vad = false;
    std::vector<std::string> speech_regions;
    bool no_fallback = false;
    bool without_timestamps = false;
    int threads = 0;
    std::string compute_type = "int8";
    bool json = false;
    // Taken from the audio loader's own limit, so the two defaults cannot drift apart.
    double max_duration = recognition::AudioLimits{}.max_seconds;
    std::vector<std::string> files;
};

void print_progress(const std::string& line) {
    // Returns to the start of the line and pads to 78 columns, so a shorter text covers a longer
    // one before it. Progress goes to stderr and leaves stdout to the results.
    std::fprintf(stderr, "\r%-78s", line.c_str());
    std::fflush(stderr);
}

void end_progress() {
    // Blanks the line and returns to column 0, so the next message does not run into the remains
    // of a progress text.
    std::fprintf(stderr, "\r%-78s\r", "");
    std::fflush(stderr);
}

// File names need not be UTF-8: invalid bytes are written as U+FFFD.
std::string dump(const nlohmann::ordered_json& doc) {
    // An indent of -1 puts the whole object on one line, which gives the --json output its one
    // object per line.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Builds the --json record of one file. The ordered type keeps the keys in the order they are set
// here. load_seconds belongs to the model, so it repeats for every file of a run.
nlohmann::ordered_json to_json(const std::string& file, const recognition::Transcription& t, double load_seconds,
                               double skipped_seconds) {
    nlohmann::ordered_json out;
    out["file"] = file;
    out["skipped_seconds"] = skipped_seconds;
    out["language"] = t.language;
    out["language_probability"] = t.language_probability;
    out["duration"] = t.duration;
    out["duration_after_vad"] = t.duration_after_vad;
    out["speech_regions"] = nlohmann::ordered_json::array();
    for (const auto& [start, end] : t.speech_regions) {
        // A list of name and value pairs becomes a JSON object, so each region reads {"start":
        // ..., "end": ...}.
        out["speech_regions"].push_back({{"start", start}, {"end", end}});
    }
    out["segments"] = nlohmann::ordered_json::array();
    for (const auto& s : t.segments) {
        out["segments"].push_back({{"id", s.id},
                                   {"seek", s.seek},
                                   {"start", s.start},
                                   {"end", s.end},
                                   {"text", s.text},
                                   {"tokens", s.tokens},
                                   {"avg_logprob", s.avg_logprob},
                                   {"no_speech_prob", s.no_speech_prob},
                                   {"compression_ratio", s.compression_ratio},
                                   {"temperature", s.temperature}});
    }
    out["text"] = t.text;
    out["timings"] = {{"load", load_seconds},
                      {"features", t.timings.features},
                      {"encode", t.timings.encode},
                      {"decode", t.timings.decode},
                      {"total", t.timings.total}};
    return out;
}

// "START-END" in seconds, each into samples at 16 kHz.
std::vector<recognition::SpeechChunk> parse_speech_regions(const std::vector<std::string>& items) {
    std::vector<recognition::SpeechChunk> chunks;
    for (const auto& item : items) {
        // The search starts at index 1, so a leading minus stays part of the number: "-5-10"
        // parses as -5 to 10 and fails the range check with the proper message.
        const auto dash = item.find('-', 1);
        std::size_t used_start = 0;
        std::size_t used_end = 0;
        // Without a dash std::stod is not called, and -1.0 stands in until the check below throws.
        // Text that is no number makes std::stod throw by itself; the caller catches both.
        const double start = dash == std::string::npos ? -1.0 : std::stod(item.substr(0, dash), &used_start);
        const double end = dash == std::string::npos ? -1.0 : std::stod(item.substr(dash + 1), &used_end);
        // The used counts show whether each number filled its part: in "1.5x-3" only 3 of 4
        // characters are used. The negated comparisons also reject "nan", which std::stod accepts,
        // and the upper bound rejects infinity and keeps the sample numbers far from overflow.
        if (dash == std::string::npos || used_start != dash || used_end != item.size() - dash - 1 || !(start >= 0.0) ||
            !(end > start) || !(end <= 1e6)) {
            throw std::invalid_argument("'" + item + "' is not START-END in seconds");
        }
        // At 16 kHz "1.5-3" becomes samples 24000 to 48000.
        chunks.push_back({static_cast<std::int64_t>(std::llround(start * recognition::SAMPLE_RATE)),
                          static_cast<std::int64_t>(std::llround(end * recognition::SAMPLE_RATE))});
    }
    return chunks;
}

} // namespace

namespace {

// Parses the command line, loads the model once and runs every file through it. Returns 0 on
// success or after the help text, 1 when the model or at least one file failed, and 2 for wrong
// arguments.
int transcribe_files(int argc, char** argv) {
    Arguments a;
    CLI::App app{"Recognises the speech in audio files (WAV, FLAC, OGG) with a Whisper model.", "tessivo-transcribe"};
    // The option is kept so that --model-dir can exclude it: naming both is a parse error.
    auto* model_opt = app.add_option("--model", a.model,
                                     "model size: tiny, base, small, medium, large-v3, tiny.en, base.en, small.en, "
                                     "medium.en (downloaded into the model cache when missing), or a model folder");
    app.add_option("--model-dir", a.model_dir, "model folder to load instead of a cached model")
        ->excludes(model_opt)
        ->check(CLI::ExistingDirectory);
    app.add_option("--language", a.language, "language code, or auto to detect it")->capture_default_str();
    app.add_option("--task", a.task, "transcribe, or translate into English")
        ->check(CLI::IsMember({"transcribe", "translate"}))
        ->capture_default_str();
    app.add_option("--beam-size", a.beam_size, "beam width at temperature 0")
        ->check(CLI::Range(1, 64))
        ->capture_default_str();
    app.add_flag("--no-vad", a.no_vad, "decode silence too (no voice-activity filter)");
    // The delimiter splits one argument into several items: "1-2,5-9" gives two regions.
    app.add_option("--speech-regions", a.speech_regions,
                   "decode only these stretches, START-END in seconds (instead of the voice-activity filter)")
        ->excludes("--no-vad")
        ->delimiter(',');
    app.add_flag("--no-fallback", a.no_fallback, "decode each window once at temperature 0, without quality checks");
    app.add_flag("--without-timestamps", a.without_timestamps, "decode without timestamp tokens");
    app.add_option("--threads", a.threads, "computation threads (0: automatic)")->check(CLI::Range(0, 256));
    app.add_option("--compute-type", a.compute_type, "int8 or float32")
        ->check(CLI::IsMember({"int8", "float32"}))
        ->capture_default_str();
    app.add_option("--max-duration", a.max_duration,
                   "seconds of each file to transcribe; the rest is skipped and reported")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_flag("--json", a.json, "print one JSON object per file (language, speech regions, segments, timings)");
    app.add_option("FILE", a.files, "audio files")->required();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; its own exit code is replaced by 2.
        app.exit(e);
        return 2;
    }

    logging::setup(false);
    logging::set_level(spdlog::level::warn);
    recognition::add_cuda_library_dirs();
    // Progress lines rely on the carriage return, so they are left out when stderr goes to a file
    // or pipe.
    const bool tty = ::isatty(STDERR_FILENO) == 1;

    TranscriberOptions options;
    options.threads = a.threads;
    options.compute_type_on_cpu = a.compute_type;
    if (!a.model_dir.empty()) {
        options.model_dir = fs::path(a.model_dir);
    }
    std::string current_file;
    if (tty) {
        // Captured by reference, so the line shows whichever file the loop below has reached.
        // current_file is declared before transcriber and therefore outlives it.
        options.on_window_progress = [&current_file](int done, int total) {
            print_progress(fmt::format("{}: window {}/{}", current_file, done, total));
        };
        options.on_download_progress = [](std::int64_t got, std::int64_t total) {
            print_progress(fmt::format("Downloading model: {:.1f} / {:.1f} MB", got / 1e6, total / 1e6));
        };
    }
    Transcriber transcriber(a.model, ComputeDevice::automatic, options);
    try {
        // Loaded before the loop, so a missing or broken model is reported once instead of for
        // each file.
        transcriber.load();
        if (tty) {
            end_progress();
        }
    } catch (const std::exception& e) {
        if (tty) {
            // Clears a half-drawn download line before the error is printed.
            end_progress();
        }
        std::cerr << "tessivo-transcribe: cannot load the model: " << e.what() << "\n";
        return 1;
    }

    recognition::TranscribeOptions decode;
    // "auto" is not passed on as a code: the language stays unset, which asks for detection.
    if (a.language != "auto") {
        decode.language = a.language;
    }
    decode.task = a.task;
    decode.beam_size = a.beam_size;
    decode.vad_filter = !a.no_vad;
    decode.without_timestamps = a.without_timestamps;
    if (!a.speech_regions.empty()) {
        try {
            // Parsed once; the same regions apply to each file of the run.
            decode.speech_chunks = parse_speech_regions(a.speech_regions);
        } catch (const std::exception& e) {
            std::cerr << "tessivo-transcribe: --speech-regions: " << e.what() << "\n";
            return 2;
        }
    }
    if (a.no_fallback) {
        decode.disable_fallback();
    }

    // Set to 1 by a failed file and never reset, so later successes do not hide it, while the loop
    // still goes on to the remaining files.
    int status = 0;
    for (const auto& file : a.files) {
        try {
            current_file = file;
            recognition::AudioLimits limits;
            limits.max_seconds = a.max_duration;
            const auto audio = recognition::load_audio_file(file, limits);
            const auto result = transcriber.transcribe_detailed(audio.samples, decode);
            if (tty) {
                end_progress();
            }
            // Reported on stderr, so a shortened transcript is noticed without mixing the note
            // into the text or JSON.
            if (audio.seconds_skipped > 0.0) {
                std::cerr << fmt::format("tessivo-transcribe: {}: transcribed the first {:.1f} s; skipped {:.1f} s of "
                                         "{:.1f} s (--max-duration)\n",
                                         file, a.max_duration, audio.seconds_skipped, audio.seconds_in_file);
            }
            if (a.json) {
                // Plain text carries the file name only when several files were given; JSON always
                // has it in the object.
                std::cout << dump(to_json(file, result, transcriber.load_seconds(), audio.seconds_skipped)) << "\n";
            } else if (a.files.size() > 1) {
                std::cout << file << ": " << result.text << "\n";
            } else {
                std::cout << result.text << "\n";
            }
            // Hands on each result as soon as it is ready, also when stdout is a pipe and would
            // otherwise be buffered.
            std::cout.flush();
        } catch (const std::exception& e) {
            if (tty) {
                end_progress();
            }
            std::cerr << "tessivo-transcribe: " << file << ": " << e.what() << "\n";
            if (a.json) {
                // A failed file still yields its JSON line, with "error" in place of the results,
                // so a reader can match lines to files.
                std::cout << dump(nlohmann::ordered_json{{"file", file}, {"error", e.what()}}) << "\n";
            }
            status = 1;
        }
    }
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // A failure outside the per-file handling (a folder that cannot be made,
    // memory) ends the tool with its message instead of an abort.
    try {
        return transcribe_files(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessivo-transcribe: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tessivo-transcribe: unknown failure\n");
    }
    // Reached only after one of the handlers above; the status is the same as for a failed file.
    return 1;
}
