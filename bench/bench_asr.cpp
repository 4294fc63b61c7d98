// Whisper runtime benchmark: for each model directory given, at compute types int8 and float32, on
// one thread and on all cores: load time, resident memory after load, log-mel time of 30 s, encoder
// time per 30 s window with GFLOP/s and the share spent in GEMM, decoder time per step at beam 5;
// plus a large square int8 GEMM (the same kernel) as the ceiling the encoder is compared with.
//
// usage: bench_asr [--threads N] [--repeat R] <model dir>...   (a dir holding model.bin, or <dir>/model)
//        bench_asr --stages <model dir> <compute> <threads> <repeat> <samples.f32> <tokens>
//            one JSON line of stage figures for bench_asr_compare.py (which runs the reference beside it)
//        bench_asr --peak <threads>    int8 GEMM peak of the fastest kernel variant, one JSON line
//        bench_asr --isa <variant> ...  any of the above on that kernel variant (generic, avx2, avx512bw,
//            avx_vnni, avx512_vnni; the best supported one at or below it), to compare the variants

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "asr/kernels/gemm.h"
#include "asr/kernels/isa.h"
#include "asr/layers/dense.h"
#include "asr/whisper_runtime.h"
#include "core/child_process.h"

using namespace tessivo::asr;

namespace {

double rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double int8_ceiling_gops(int threads, int n) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> q(-127, 127);
    std::vector<std::int8_t> w(static_cast<size_t>(n) * n), a(static_cast<size_t>(n) * n);
    for (auto& v : w)
        v = static_cast<std::int8_t>(q(rng));
    for (auto& v : a)
        v = static_cast<std::int8_t>(q(rng));
    std::vector<float> ws(n, 1.0f), as(n, 1.0f), y(static_cast<size_t>(n) * n);
    kernels::PackedInt8 packed(w.data(), ws.data(), n, n);
    std::vector<double> t;
    for (int r = 0; r < 4; ++r) {
        const double t0 = now_seconds();
        kernels::gemm_s8(a.data(), as.data(), n, packed, nullptr, kernels::Activation::none, nullptr, 0, y.data(), n,
                         threads);
        t.push_back(now_seconds() - t0);
    }
    t.erase(t.begin());
    return 2.0 * n * n * static_cast<double>(n) / median(t) / 1e9;
}

double sgemm_ceiling_gflops(int threads, int n) {
    std::vector<float> a(static_cast<size_t>(n) * n, 0.5f), b(a), c(a.size());
    std::vector<double> t;
    for (int r = 0; r < 4; ++r) {
        const double t0 = now_seconds();
        kernels::sgemm(true, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n, threads);
        t.push_back(now_seconds() - t0);
    }
    t.erase(t.begin());
    return 2.0 * n * n * static_cast<double>(n) / median(t) / 1e9;
}

double encoder_flops(const ModelDims& d) {
    const double t = 1500, m = d.d_model;
    double f = 2 * 3000 * m * 3 * d.n_mels + 2 * t * m * 3 * m;
    f += d.encoder_layers * (2 * t * m * 3 * m + 2 * 2 * t * t * m + 2 * t * m * m + 2 * 2 * t * m * 4 * m);
    return f;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

std::string model_path(std::string dir) {
    if (!std::ifstream(dir + "/model.bin") && std::ifstream(dir + "/model/model.bin"))
        dir += "/model";
    return dir;
}

// Stage by stage, the way bench_asr_compare.py times the reference: load; the first window (features
// and encoder, cold); encoder per window (median); greedy and beam-5 decoding of exactly `tokens`
// tokens (end of text suppressed; per token = (t(tokens) - t(1)) / (tokens - 1), so the window's
// cross-attention keys and the prompt are not counted); a dictation: the recording's samples to text
// (features, encoder, beam 5 to end of text, detokenised).
int run_stages(const std::string& arg, const char* compute, int th, int repeat, const std::string& samples_path,
               int tokens) {
    std::vector<float> samples;
    {
        std::ifstream in(samples_path, std::ios::binary);
        in.seekg(0, std::ios::end);
        samples.resize(static_cast<size_t>(in.tellg()) / 4);
        in.seekg(0);
        in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
        if (!in || samples.empty()) {
            std::fprintf(stderr, "cannot read %s\n", samples_path.c_str());
            return 2;
        }
    }
    const double t0 = now_seconds();
    auto model = WhisperRuntime::load(model_path(arg), {compute, th});
    const double load_s = now_seconds() - t0;
    const double rss_after_load = rss_mb();

    const double f0 = now_seconds();
    Features f = model->features(samples);
    Features window = pad_or_trim(f, 0, f.frames - 1);
    EncoderOutput enc = model->encode(window);
    const double first_window_s = now_seconds() - f0;
    std::vector<double> enc_t;
    for (int r = 0; r < repeat; ++r) {
        const double e0 = now_seconds();
        enc = model->encode(window);
        enc_t.push_back(now_seconds() - e0);
    }

    const Tokenizer& tok = model->tokenizer();
    std::vector<int> prompt = {tok.sot()};
    if (model->dims().is_multilingual)
        prompt.insert(prompt.end(), {*tok.language_token("en"), tok.transcribe()});
    prompt.push_back(tok.no_timestamps());
    auto decode = [&](int beam, int n) {
        GenerateOptions g;
        g.beam_size = beam;
        g.max_length = static_cast<int>(prompt.size()) - 1 + n;
        g.max_length = std::max(g.max_length, 2 * n); // at most max_length / 2 steps
        g.suppress_tokens = {-1, tok.eot()};
        g.return_no_speech_prob = false;
        std::vector<double> t;
        size_t produced = 0;
        for (int r = 0; r < repeat; ++r) {
            const double d0 = now_seconds();
            GenerationResult res = model->generate(enc, prompt, g);
            t.push_back(now_seconds() - d0);
            produced = res.hypotheses.at(0).ids.size();
        }
        return std::pair{median(t), produced};
    };
    auto per_token = [&](int beam) {
        auto [t1, n1] = decode(beam, 1);
        auto [tn, nn] = decode(beam, tokens);
        return std::pair{(tn - t1) / static_cast<double>(std::max<size_t>(1, nn - n1)), nn};
    };
    const auto [greedy_s, greedy_n] = per_token(1);
    const auto [beam_s, beam_n] = per_token(5);

    std::vector<double> dict_t;
    size_t dict_tokens = 0;
    std::string text;
    for (int r = 0; r < repeat; ++r) {
        const double d0 = now_seconds();
        Features df = model->features(samples);
        EncoderOutput de = model->encode(pad_or_trim(df, 0, df.frames - 1));
        GenerateOptions g;
        g.beam_size = 5;
        GenerationResult res = model->generate(de, prompt, g);
        text = tok.decode(res.hypotheses.at(0).ids);
        dict_t.push_back(now_seconds() - d0);
        dict_tokens = res.hypotheses.at(0).ids.size();
    }
    std::printf("{\"runtime\": \"tessivo\", \"isa\": \"%s\", \"load_s\": %.6f, \"rss_after_load_mb\": %.1f, "
                "\"first_window_s\": %.6f, \"encoder_s\": %.6f, \"greedy_token_s\": %.6f, \"greedy_tokens\": %zu, "
                "\"beam5_token_s\": %.6f, \"beam5_tokens\": %zu, \"dictation_s\": %.6f, \"dictation_tokens\": %zu, "
                "\"peak_rss_mb\": %.1f}\n",
                kernels::isa_name(kernels::active_isa()), load_s, rss_after_load, first_window_s, median(enc_t),
                greedy_s, greedy_n, beam_s, beam_n, median(dict_t), dict_tokens, peak_rss_mb());
    return 0;
}

// One configuration, in its own process so that its resident memory is its own.
int run_one(const std::string& arg, const char* compute, int th, int repeat, double ceiling) {
    std::string dir = arg;
    if (!std::ifstream(dir + "/model.bin") && std::ifstream(dir + "/model/model.bin"))
        dir += "/model";
    std::string name = arg;
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    name = name.substr(name.find_last_of('/') + 1);

    std::vector<float> audio(30 * SAMPLE_RATE);
    std::mt19937 rng(3);
    std::normal_distribution<float> nd(0.0f, 0.1f);
    for (auto& s : audio)
        s = nd(rng);

    const double t0 = now_seconds();
    auto model = WhisperRuntime::load(dir, {compute, th});
    const double load_s = now_seconds() - t0;
    const double rss = rss_mb();
    std::vector<double> mel_t, enc_t, gemm_share, attn_share;
    Features window;
    for (int r = 0; r < repeat; ++r) {
        StageTimings st;
        Features f = model->features(audio, &st);
        mel_t.push_back(st.features);
        window = pad_or_trim(f, 0, f.frames - 1);
    }
    EncoderOutput enc = model->encode(window); // warm-up
    for (int r = 0; r < repeat; ++r) {
        StageTimings st;
        enc = model->encode(window, &st);
        enc_t.push_back(st.encoder);
        gemm_share.push_back(st.encoder_gemm / st.encoder);
        attn_share.push_back(st.encoder_attention / st.encoder);
    }
    const Tokenizer& tok = model->tokenizer();
    std::vector<int> prompt = {tok.sot()};
    if (model->dims().is_multilingual)
        prompt.insert(prompt.end(), {*tok.language_token("en"), tok.transcribe()});
    prompt.push_back(tok.no_timestamps());
    GenerateOptions g;
    g.beam_size = 5;
    g.max_length = 2 * 48;
    g.suppress_tokens = {-1, tok.eot()}; // run every step
    StageTimings ds;
    model->generate(enc, prompt, g, &ds);
    const double enc_s = median(enc_t);
    const double gflops = encoder_flops(model->dims()) / enc_s / 1e9;
    // The ceiling again, in this process right after the encoder, on the same threads (shared machines drift).
    ceiling = std::max(ceiling, int8_ceiling_gops(th, 2048));
    std::printf("%-8s %-7s %3d %8.3f %9.1f %9.1f %9.2f %9.1f %8.1f %6.1f%% %6.1f%% %6.1f%% %10.2f\n", name.c_str(),
                compute, th, load_s, rss, model->weight_bytes() / 1048576.0, median(mel_t) * 1e3, enc_s * 1e3, gflops,
                median(gemm_share) * 100, median(attn_share) * 100, gflops / ceiling * 100,
                (ds.decoder - ds.decoder_setup) / std::max(1L, ds.decoder_steps - 1) * 1e3);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::string isa;
    if (argc >= 3 && !std::strcmp(argv[1], "--isa")) {
        int i = 0;
        while (i < kernels::ISA_COUNT && std::strcmp(argv[2], kernels::isa_name(static_cast<kernels::Isa>(i))) != 0)
            ++i;
        if (i == kernels::ISA_COUNT) {
            std::fprintf(stderr, "unknown kernel variant %s\n", argv[2]);
            return 2;
        }
        kernels::force_isa(static_cast<kernels::Isa>(i));
        isa = argv[2];
        argv[2] = argv[0];
        argv += 2;
        argc -= 2;
    }
    if (argc == 8 && !std::strcmp(argv[1], "--stages"))
        return run_stages(argv[2], argv[3], std::atoi(argv[4]), std::max(1, std::atoi(argv[5])), argv[6],
                          std::max(2, std::atoi(argv[7])));
    if (argc == 3 && !std::strcmp(argv[1], "--peak")) {
        const int th = std::max(1, std::atoi(argv[2]));
        std::printf("{\"isa\": \"%s\", \"threads\": %d, \"int8_gops\": %.1f, \"float32_gflops\": %.1f, "
                    "\"cpu\": \"%s\", \"features\": \"%s\"}\n",
                    kernels::isa_name(kernels::active_isa()), th, int8_ceiling_gops(th, 2048),
                    sgemm_ceiling_gflops(th, 2048), kernels::cpu_model_name(), kernels::cpu_features());
        return 0;
    }
    if (argc == 7 && !std::strcmp(argv[1], "--one"))
        return run_one(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atof(argv[6]));
    int all = default_thread_count();
    int repeat = 3;
    std::vector<std::string> dirs;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            all = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeat") && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else
            dirs.emplace_back(argv[i]);
    }
    if (dirs.empty()) {
        std::fprintf(stderr, "usage: bench_asr [--threads N] [--repeat R] <model dir>...\n");
        return 2;
    }
    std::vector<int> thread_counts = {1};
    if (all > 1)
        thread_counts.push_back(all);

    std::printf("int8 GEMM ceiling (2048^3, same kernel; re-measured beside each encoder run, best kept)\n"
                "and float32 sgemm for scale:\n");
    std::vector<double> ceiling;
    for (int th : thread_counts) {
        ceiling.push_back(int8_ceiling_gops(th, 2048));
        std::printf("  threads %2d: int8 %7.1f GOP/s   float32 %7.1f GFLOP/s\n", th, ceiling.back(),
                    sgemm_ceiling_gflops(th, 2048));
    }
    std::printf("\ngemm%%: dense layers and convolutions; attn%%: self-attention (float GEMMs + softmax);\n"
                "ceil%%: encoder GFLOP/s / int8 GEMM ceiling on the same threads;\n"
                "rss: resident memory of a fresh process after load;\n"
                "dec: per step at beam 5 (5 rows), after the window's cross-attention keys/values and the prompt\n");
    std::printf("\n%-8s %-7s %3s %8s %9s %9s %9s %9s %8s %7s %7s %7s %10s\n", "model", "compute", "thr", "load s",
                "rss MB", "wts MB", "logmel ms", "enc ms", "GFLOP/s", "gemm%", "attn%", "ceil%", "dec ms/step");
    std::fflush(stdout);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const auto& arg : dirs)
        for (const char* compute : {"int8", "float32"})
            for (size_t ti = 0; ti < thread_counts.size(); ++ti) {
                // A fresh process per row, so its resident memory is that of one load.
                tessivo::ChildResult row;
                try {
                    std::vector<std::string> child = {self};
                    if (!isa.empty())
                        child.insert(child.end(), {"--isa", isa});
                    child.insert(child.end(), {"--one", arg, compute, std::to_string(thread_counts[ti]),
                                               std::to_string(repeat), std::to_string(ceiling[ti])});
                    row = tessivo::run_child({.argv = std::move(child), .timeout = std::chrono::hours(1)});
                } catch (const std::exception& e) {
                    row.err = e.what();
                }
                std::fputs(row.out.c_str(), stdout);
                std::fputs(row.err.c_str(), stderr);
                if (!row.succeeded())
                    std::printf("%s %s %d: failed\n", arg.c_str(), compute, thread_counts[ti]);
                std::fflush(stdout);
            }
    return 0;
}
