// End-to-end speech recognition figures, as a dictation user feels them: the
// time from the end of an utterance to its text (features, encoder, decoding,
// the voice filter), for a 5 s utterance and for 60 s of speech, the
// real-time factor, and the peak memory of the process.
//
// usage: bench_e2e [--threads N] [--repeat R] [--no-fallback] <model dir>
//   The model folder is normally a random-weight model of the base dimensions:
//     /usr/bin/python3 scripts/asr/make_fixtures.py --no-reference --dims base --out /tmp/bench-models
//     bench_e2e /tmp/bench-models/base/model
//   Speech is made with espeak-ng at run time. With random weights the text is
//   gibberish that repeats itself, so the default procedure tries every
//   fallback temperature: --no-fallback shows the figure of a window that
//   decodes once, which is what a real model does on clear speech.

#include "core/child_process.h"
#include "core/recognition/audio_file.h"
#include "core/recognition/transcriber.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

using namespace tessivo;

namespace {

std::vector<float> espeak(const std::string& text) {
    char path[] = "/tmp/bench_e2e_XXXXXX.wav";
    const int fd = mkstemps(path, 4);
    if (fd < 0) {
        std::perror("mkstemps");
        std::exit(1);
    }
    close(fd);
    tessivo::ChildResult spoken;
    try {
        spoken = tessivo::run_child({.argv = {"espeak-ng", "-v", "en-us", "-w", path, text}});
    } catch (const std::exception& e) {
        spoken.err = e.what();
    }
    if (!spoken.succeeded()) {
        std::fprintf(stderr, "espeak-ng failed: %s\n", spoken.err.c_str());
        std::exit(1);
    }
    auto samples = recognition::read_audio_file(path);
    std::remove(path);
    return samples;
}

// About `seconds` of speech: sentences with short pauses.
std::vector<float> speech_of(double seconds) {
    const auto sentence = espeak("The quick brown fox jumps over the lazy dog, then rests by the river for a while.");
    std::vector<float> out;
    while (out.size() < static_cast<std::size_t>(seconds * 16000)) {
        out.insert(out.end(), sentence.begin(), sentence.end());
        out.insert(out.end(), 16000 / 4, 0.0f);
    }
    out.resize(static_cast<std::size_t>(seconds * 16000));
    return out;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char** argv) {
    int threads = 0;
    int repeat = 3;
    bool no_fallback = false;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc) {
            threads = std::atoi(argv[++i]);
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--no-fallback") {
            no_fallback = true;
        } else {
            dir = a;
        }
    }
    if (dir.empty()) {
        std::fprintf(stderr, "usage: bench_e2e [--threads N] [--repeat R] [--no-fallback] <model dir>\n");
        return 2;
    }
    TranscriberOptions options;
    options.model_dir = dir;
    options.threads = threads;
    Transcriber transcriber("base", ComputeDevice::cpu, options);
    transcriber.load();
    std::printf("model %s: load %.2f s, peak memory after load %.0f MB\n", dir.c_str(), transcriber.load_seconds(),
                peak_rss_mb());

    recognition::TranscribeOptions decode;
    decode.language = "en";
    decode.vad_filter = true;
    if (no_fallback) {
        decode.disable_fallback();
    }
    for (const double seconds : {5.0, 60.0}) {
        const auto audio = speech_of(seconds);
        std::vector<double> latency;
        recognition::Transcription last;
        for (int r = 0; r < repeat; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            last = transcriber.transcribe_detailed(audio, decode);
            latency.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(latency.begin(), latency.end());
        const double median = latency[latency.size() / 2];
        std::printf("%4.0f s of speech%s: end of speech to text %.2f s (median of %d), real-time factor %.3f, "
                    "windows %d, features %.2f s, encode %.2f s, decode %.2f s, peak memory %.0f MB\n",
                    seconds, no_fallback ? " (no fallback)" : "", median, repeat, median / seconds, last.windows,
                    last.timings.features, last.timings.encode, last.timings.decode, peak_rss_mb());
    }
    return 0;
}
