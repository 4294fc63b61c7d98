#pragma once
// Public facade of the Whisper runtime: loads a model directory in the CTranslate2 layout
// (model.bin, config.json, vocabulary.{json,txt}, optional tokenizer.json / preprocessor_config.json)
// and runs log-mel features, the encoder, language detection and generation on the CPU.
//
// Threading: a loaded WhisperRuntime is immutable and may be shared (std::shared_ptr) and used from
// several threads at once; every call keeps its own state (KV cache, buffers). Intra-op parallelism
// uses one thread pool whose size is fixed at load time.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asr/model/tokenizer.h"

namespace tessivo::asr {

constexpr int SAMPLE_RATE = 16000;
constexpr int N_FFT = 400;
constexpr int HOP_LENGTH = 160;
constexpr int N_FRAMES = 3000;    // mel frames in one 30 s window
constexpr int N_AUDIO_CTX = 1500; // encoder output frames for one window
constexpr int MAX_LENGTH = 448;   // decoder positions

// Every failure of the runtime (bad model files, bad arguments) is an AsrError with a clear message.
class AsrError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by generate() when its cancel flag was raised between two decoding steps.
class GenerationCancelled : public AsrError {
public:
    GenerationCancelled() : AsrError("generation cancelled") {}
};

// Row-major [n_mels, frames] float32 log-mel spectrogram.
struct Features {
    int n_mels = 0;
    int frames = 0;
    std::vector<float> data;
    float at(int mel, int frame) const { return data[static_cast<size_t>(mel) * frames + frame]; }
};

// Log-mel spectrogram of 16 kHz mono samples (160 zero samples appended, centred reflect-padded STFT,
// Slaney mel filters, log10, max-8 clamp over the whole input, (x+4)/4). Gives samples/160 + 1 frames.
Features log_mel(std::span<const float> samples, int n_mels = 80, int threads = 1);

// Frames [start, start + count) of `features` (clipped to what exists), right-padded with 0.0 to
// `total` frames (N_FRAMES for an encoder window).
Features pad_or_trim(const Features& features, int start, int count, int total = N_FRAMES);

// Encoder output of one window: row-major [frames, d_model].
struct EncoderOutput {
    int frames = 0;
    int d_model = 0;
    std::vector<float> data;
};

enum class ComputeType { int8, float32 };

struct LoadOptions {
    // "int8" (CPU default; also "int8_float32", "int8_float16", "auto", "default") or "float32"
    // (also "float16", which runs as float32 on the CPU).
    std::string compute_type = "int8";
    // Intra-op threads; 0 = default_thread_count().
    int threads = 0;
};

// min(physical cores, 8): a desktop-friendly default that does not take every core of a big machine.
int default_thread_count();

struct ModelDims {
    int n_mels = 0;
    int vocab_size = 0;
    int d_model = 0;
    int encoder_layers = 0;
    int decoder_layers = 0;
    int encoder_heads = 0;
    int decoder_heads = 0;
    int n_audio_ctx = 0; // encoder positions (1500)
    int n_text_ctx = 0;  // decoder positions (448)
    bool is_multilingual = false;
    int num_languages = 0;
};

struct GenerateOptions {
    int beam_size = 5;           // 1 = greedy (or sampling when sampling_temperature > 0 and topk != 1)
    float patience = 1.0f;       // beam stops after round(beam_size * patience) finished hypotheses
    float length_penalty = 1.0f; // final score = cumulative logprob / length^length_penalty
    float repetition_penalty = 1.0f;
    int no_repeat_ngram_size = 0;
    int max_length = MAX_LENGTH;
    std::vector<int> suppress_tokens = {-1}; // -1 expands to config.json suppress_ids; [] suppresses nothing
    bool suppress_blank = true;              // suppress config suppress_ids_begin at the first free step
    int max_initial_timestamp_index = 50;
    bool return_scores = true;
    bool return_no_speech_prob = true;
    bool return_logits_vocab = false; // per-step logits (after the logits rules) of the best hypothesis
    int num_hypotheses = 1;
    // Sampling (beam_size 1): sampling_topk 1 = argmax; 0 = whole distribution; k = top k. Logits are
    // divided by sampling_temperature before the draw; the recorded score is the untempered log-prob.
    int sampling_topk = 1;
    float sampling_temperature = 1.0f;
    std::uint64_t seed = 0; // 0 = random seed
    // Checked between decoding steps; when set, generate() throws GenerationCancelled.
    const std::atomic<bool>* cancel = nullptr;
};

struct Hypothesis {
    std::vector<int> ids;                   // without the prompt and without end-of-text (forced prefix included)
    float score = 0.0f;                     // cumulative logprob / length^length_penalty
    float avg_logprob = 0.0f;               // cumulative logprob / (length + 1), the +1 counting end-of-text
    std::vector<std::vector<float>> logits; // only with return_logits_vocab
};

struct GenerationResult {
    std::vector<Hypothesis> hypotheses; // best first
    float no_speech_prob = 0.0f;
};

struct LanguageProbability {
    std::string code; // "en"
    int token = -1;
    float probability = 0.0f;
};

// Seconds spent per stage, accumulated over the calls that were given this object.
struct StageTimings {
    double features = 0.0;
    double encoder = 0.0;           // whole encode()
    double encoder_gemm = 0.0;      // inside encode(): dense layers and convolutions
    double encoder_attention = 0.0; // inside encode(): self-attention (its two float GEMMs and softmax)
    double decoder = 0.0;           // whole generate()/detect_language()
    double decoder_gemm = 0.0;
    double decoder_setup = 0.0; // inside generate(): cross-attention keys/values of the window, prompt pass
    long decoder_steps = 0;     // decoder forward calls (one per generated position, all beams batched)
};

// A loaded model (immutable, shared by std::shared_ptr) and the operations on it; every call keeps its
// own state, so any thread may call any operation at any time.
class WhisperRuntime {
public:
    static std::shared_ptr<const WhisperRuntime> load(const std::filesystem::path& model_dir,
                                                      const LoadOptions& options = {});
    ~WhisperRuntime();
    WhisperRuntime(const WhisperRuntime&) = delete;
    WhisperRuntime& operator=(const WhisperRuntime&) = delete;

    const ModelDims& dims() const;
    const Tokenizer& tokenizer() const;
    ComputeType compute_type() const;
    int threads() const;
    // Bytes of weights held after load (int8 weights count one byte per value).
    std::size_t weight_bytes() const;

    // Features with this model's mel count.
    Features features(std::span<const float> samples, StageTimings* timings = nullptr) const;
    // window: [n_mels, frames <= 3000] (normally pad_or_trim(...) to 3000 frames).
    EncoderOutput encode(const Features& window, StageTimings* timings = nullptr) const;
    // Every language with its probability (softmax over the language tokens), most likely first.
    std::vector<LanguageProbability> detect_language(const EncoderOutput& encoded,
                                                     StageTimings* timings = nullptr) const;
    // prompt: [<|startofprev|> text...] <|startoftranscript|> [<|lang|> <|task|>] [<|notimestamps|>] [prefix...]
    GenerationResult generate(const EncoderOutput& encoded, std::span<const int> prompt,
                              const GenerateOptions& options = {}, StageTimings* timings = nullptr) const;

    struct Impl;

private:
    explicit WhisperRuntime(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

} // namespace tessivo::asr
