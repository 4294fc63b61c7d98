/*
 * Turns a model directory into a loaded runtime and runs the per-window operations on it. Loading
 * reads config and vocabulary, derives the dimensions from the weights in model.bin, cross-checks
 * the three and only then builds encoder and decoder. Audio goes through features and encode,
 * whose output feeds both detect_language and generate. Those two start a new decoder state per
 * call, so calls have only the loaded Impl in common. generate splits the prompt, runs its leading
 * part through the decoder, assembles the logits rules and leaves the token loop to the greedy or
 * beam search.
 */
#include "asr/whisper_runtime.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>
#include <thread>

#include "asr/decoding/search.h"
#include "asr/layers/decoder.h"
#include "asr/layers/encoder.h"
#include "asr/model/model_directory.h"
#include "asr/model/model_file.h"

namespace tessivo::asr {

namespace {

constexpr std::uint32_t MAX_SPEC_REVISION = 3;
constexpr std::int64_t WHISPER_GELU = 3;

// Counts distinct (package, core) pairs in sysfs, so hyperthreads of one core count once: 8
// logical CPUs on 4 cores give 4. The scan ends at the first CPU number without topology files,
// and a result of 0 means that nothing could be read.
int physical_cores() {
    std::set<std::pair<std::string, std::string>> cores;
    for (unsigned cpu = 0; cpu < 4096; ++cpu) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        std::ifstream pkg(base + "physical_package_id"), core(base + "core_id");
        if (!pkg || !core)
            break;
        std::string p, c;
        pkg >> p;
        core >> c;
        cores.emplace(p, c);
    }
    return static_cast<int>(cores.size());
}

// Probes layer 0, 1, 2... until a feed-forward weight is missing, then scans all variable names
// for a layer number at or above that count. With layers 0, 1 and 3 present the probe stops at 2,
// and the variables of layer 3 fail the load; without the scan the model would run with two
// layers.
int count_layers(const ModelFile& f, const std::string& prefix) {
    int n = 0;
    while (f.find(prefix + std::to_string(n) + "/ffn/linear_0/weight"))
        ++n;
    for (const auto& [name, v] : f.variables())
        if (name.rfind(prefix, 0) == 0) {
            // A name without a number after the prefix ("layer_norm") is no layer; one too large
            // for an int is out of order.
            const char* digits = name.data() + prefix.size();
            int idx = 0;
            const auto [end, ec] = std::from_chars(digits, name.data() + name.size(), idx);
            // On overflow from_chars leaves idx at 0, which would pass for a valid layer, so the
            // error code needs its own test.
            if (ec == std::errc::result_out_of_range || (ec == std::errc() && idx >= n))
                f.fail("layer scope '" + name.substr(0, static_cast<std::size_t>(end - name.data())) +
                       "' is incomplete or out of order");
        }
    return n;
}

// Takes the sizes from the weight shapes, since these are what the layers must fit; only the head
// counts come from stored scalars, as no shape checked here reveals them. Every mismatch ends in
// f.fail. The language fields stay at their defaults until load has the vocabulary and tokenizer.
ModelDims derive_dims(const ModelFile& f) {
    if (f.binary_version() >= 2 && f.spec_name() != "WhisperSpec")
        f.fail("holds a '" + f.spec_name() + "' model, not a Whisper model");
    if (f.spec_revision() > MAX_SPEC_REVISION)
        f.fail("Whisper spec revision " + std::to_string(f.spec_revision()) + " is newer than supported (" +
               std::to_string(MAX_SPEC_REVISION) + ")");
    ModelDims d;
    const RawVariable& gamma = f.require("encoder/layer_norm/gamma");
    const RawVariable& conv1 = f.require("encoder/conv1/weight");
    const RawVariable& emb = f.require("decoder/embeddings/weight");
    const RawVariable& epos = f.require("encoder/position_encodings/encodings");
    const RawVariable& dpos = f.require("decoder/position_encodings/encodings");
    // Ranks are checked before any shape is indexed, because shape[1] or shape[2] of a shorter
    // vector would be read out of bounds.
    if (gamma.shape.size() != 1 || conv1.shape.size() != 3 || emb.shape.size() != 2 || epos.shape.size() != 2 ||
        dpos.shape.size() != 2)
        f.fail("unexpected rank of the encoder norm, conv1, embedding or position variables");
    d.d_model = static_cast<int>(gamma.shape[0]);
    d.n_mels = static_cast<int>(conv1.shape[1]);
    d.vocab_size = static_cast<int>(emb.shape[0]);
    d.n_audio_ctx = static_cast<int>(epos.shape[0]);
    d.n_text_ctx = static_cast<int>(dpos.shape[0]);
    // A missing head count becomes 0, which the head check below rejects.
    d.encoder_heads = static_cast<int>(f.scalar_int("encoder/num_heads").value_or(0));
    d.decoder_heads = static_cast<int>(f.scalar_int("decoder/num_heads").value_or(0));
    d.encoder_layers = count_layers(f, "encoder/layer_");
    d.decoder_layers = count_layers(f, "decoder/layer_");
    auto in_range = [](std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; };
    if (!in_range(d.d_model, 1, 16384) || !in_range(d.n_mels, 1, 512) || !in_range(d.vocab_size, 1, 1 << 20) ||
        !in_range(d.n_audio_ctx, 1, 1 << 16) || !in_range(d.n_text_ctx, 1, 1 << 16) ||
        !in_range(d.encoder_layers, 1, 256) || !in_range(d.decoder_layers, 1, 256))
        f.fail("implausible model dimensions");
    // The zero tests must stay in front: short-circuiting keeps a zero head count from reaching
    // the modulo. A d_model of 512 passes with 8 heads (64 each) and fails with 6, which leave a
    // remainder of 2.
    if (d.encoder_heads <= 0 || d.decoder_heads <= 0 || d.d_model % d.encoder_heads != 0 ||
        d.d_model % d.decoder_heads != 0)
        f.fail("head count (" + std::to_string(d.encoder_heads) + "/" + std::to_string(d.decoder_heads) +
               ") does not divide d_model " + std::to_string(d.d_model));
    if (conv1.shape[0] != d.d_model || conv1.shape[2] != 3 || emb.shape[1] != d.d_model || epos.shape[1] != d.d_model ||
        dpos.shape[1] != d.d_model)
        f.fail("conv1, embedding or position shapes do not match d_model " + std::to_string(d.d_model));
    // The settings from here on are optional: an absent scalar is accepted, and only a stored
    // value that differs from the supported one stops the load.
    if (auto act = f.scalar_int("decoder/activation"); act && *act != WHISPER_GELU)
        f.fail("decoder activation " + std::to_string(*act) + " is not supported (expected GELU)");
    if (auto pre = f.scalar_int("decoder/pre_norm"); pre && *pre != 1)
        f.fail("post-norm decoders are not supported");
    if (auto se = f.scalar_int("decoder/scale_embeddings"); se && *se != 0)
        f.fail("scaled decoder embeddings are not supported");
    for (const char* flag : {"decoder/alibi", "decoder/start_from_zero_embedding"})
        if (auto v = f.scalar_int(flag); v && *v != 0)
            f.fail(std::string("'") + flag + "' is not supported");
    return d;
}

// Reduces the accepted names to the two modes that exist; half-precision names select float32 and
// mixed int8 names select int8. The match is exact and case-sensitive, so "INT8" throws.
ComputeType parse_compute_type(const std::string& s) {
    if (s == "int8" || s == "int8_float32" || s == "int8_float16" || s == "int8_bfloat16" || s == "auto" ||
        s == "default")
        return ComputeType::int8;
    if (s == "float32" || s == "float16" || s == "bfloat16")
        return ComputeType::float32;
    throw AsrError("unknown compute type '" + s + "' (use \"int8\" or \"float32\")");
}

// Drops ids that could not index a row of vocab logits; the rest keep their order and any
// duplicates.
std::vector<int> in_vocab(std::vector<int> ids, int vocab) {
    ids.erase(std::remove_if(ids.begin(), ids.end(), [&](int id) { return id < 0 || id >= vocab; }), ids.end());
    return ids;
}

} // namespace

// The affinity mask can allow fewer CPUs than the machine has cores, so the smaller number wins:
// 16 cores with 4 allowed CPUs give 4, and 16 unrestricted cores are capped at 8. If neither
// source gives a number, hardware_concurrency is used, raised to 1 because it may return 0.
int default_thread_count() {
    int n = physical_cores();
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int allowed = CPU_COUNT(&set);
        n = n > 0 ? std::min(n, allowed) : allowed;
    }
    if (n <= 0)
        n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::clamp(n, 1, 8);
}

// Filled by load before the runtime object exists; no method here assigns its fields afterwards,
// which is what lets concurrent calls read them without a lock.
struct WhisperRuntime::Impl {
    ModelDims dims;
    Tokenizer tokenizer;
    ModelConfig config;
    ComputeType compute = ComputeType::int8;
    int threads = 1;
    std::unique_ptr<Encoder> encoder;
    std::unique_ptr<Decoder> decoder;
};

WhisperRuntime::WhisperRuntime(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares it.
WhisperRuntime::~WhisperRuntime() = default;

std::shared_ptr<const WhisperRuntime> WhisperRuntime::load(const std::filesystem::path& model_dir,
                                                           const LoadOptions& options) {
    if (!std::filesystem::is_directory(model_dir))
        throw AsrError(model_dir.string() + ": model directory not found");
    auto impl = std::make_unique<Impl>();
    // The options are checked before any model file is read, so a bad argument fails quickly.
    impl->compute = parse_compute_type(options.compute_type);
    if (options.threads < 0)
        throw AsrError("thread count must not be negative");
    impl->threads = options.threads > 0 ? options.threads : default_thread_count();

    impl->config = read_model_config(model_dir);
    auto vocabulary = read_vocabulary(model_dir);
    ModelFile file = ModelFile::open(model_dir / "model.bin");
    impl->dims = derive_dims(file);
    ModelDims& d = impl->dims;
    // Token ids index both the vocabulary and the rows of the embedding, so the two sizes must
    // agree exactly.
    if (static_cast<int>(vocabulary.size()) != d.vocab_size)
        throw AsrError(model_dir.string() + ": vocabulary has " + std::to_string(vocabulary.size()) +
                       " tokens but model.bin has " + std::to_string(d.vocab_size));
    if (impl->config.feature_size && *impl->config.feature_size != d.n_mels)
        throw AsrError(model_dir.string() + ": preprocessor_config.json asks for " +
                       std::to_string(*impl->config.feature_size) + " mel bins but the model takes " +
                       std::to_string(d.n_mels));
    // Has to run before the vocabulary is moved into the tokenizer below.
    d.is_multilingual = std::find(vocabulary.begin(), vocabulary.end(), std::string()) != vocabulary.end();
    try {
        // read_merges gets a pointer to the vocabulary, so it must finish before the move on the
        // next line. Errors from either step are rethrown with the model directory in front.
        auto merges = read_merges(model_dir, &vocabulary);
        impl->tokenizer = Tokenizer(std::move(vocabulary), std::move(merges));
    } catch (const AsrError& e) {
        throw AsrError(model_dir.string() + ": " + e.what());
    }
    d.num_languages = static_cast<int>(impl->tokenizer.language_codes().size());
    auto& cfg = impl->config;
    cfg.suppress_ids = in_vocab(cfg.suppress_ids, d.vocab_size);
    cfg.suppress_ids_begin = in_vocab(cfg.suppress_ids_begin, d.vocab_size);
    cfg.lang_ids = in_vocab(cfg.lang_ids, d.vocab_size);
    // Tested after the filtering, so a configured list with only out-of-range ids also takes the
    // fallback. That fallback assumes the language tokens directly follow the start token: a start
    // token of 100 and three languages give 101, 102 and 103.
    if (cfg.lang_ids.empty())
        for (int i = 0; i < d.num_languages; ++i)
            cfg.lang_ids.push_back(impl->tokenizer.sot() + 1 + i);

    const bool int8 = impl->compute == ComputeType::int8;
    impl->encoder = std::make_unique<Encoder>(file, d, int8, impl->threads);
    impl->decoder = std::make_unique<Decoder>(file, d, int8, impl->threads);
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<const WhisperRuntime>(new WhisperRuntime(std::move(impl)));
}

const ModelDims& WhisperRuntime::dims() const {
    return _impl->dims;
}
const Tokenizer& WhisperRuntime::tokenizer() const {
    return _impl->tokenizer;
}
ComputeType WhisperRuntime::compute_type() const {
    return _impl->compute;
}
int WhisperRuntime::threads() const {
    return _impl->threads;
}
std::size_t WhisperRuntime::weight_bytes() const {
    return _impl->encoder->bytes() + _impl->decoder->bytes();
}

Features WhisperRuntime::features(std::span<const float> samples, StageTimings* timings) const {
    const double t0 = now_seconds();
    Features f = log_mel(samples, _impl->dims.n_mels, _impl->threads);
    if (timings)
        timings->features += now_seconds() - t0;
    return f;
}

EncoderOutput WhisperRuntime::encode(const Features& window, StageTimings* timings) const {
    const double t0 = now_seconds();
    // Without timings the context carries null pointers in place of the counters.
    RunContext ctx{_impl->threads, timings ? &timings->encoder_gemm : nullptr,
                   timings ? &timings->encoder_attention : nullptr};
    EncoderOutput out = _impl->encoder->forward(window, ctx);
    if (timings)
        timings->encoder += now_seconds() - t0;
    return out;
}

// Runs a single decoder step on the start token alone and applies softmax to the language logits
// only. The probabilities therefore sum to 1 over the languages, however likely other tokens were.
std::vector<LanguageProbability> WhisperRuntime::detect_language(const EncoderOutput& encoded,
                                                                 StageTimings* timings) const {
    if (!_impl->dims.is_multilingual)
        throw AsrError("detect_language: the model is English-only");
    const double t0 = now_seconds();
    RunContext ctx{_impl->threads, timings ? &timings->decoder_gemm : nullptr};
    const Decoder& dec = *_impl->decoder;
    DecoderState st = dec.start(encoded, 1, ctx);
    std::vector<float> logits(dec.vocab_size());
    const int sot = _impl->tokenizer.sot();
    dec.forward(st, &sot, 1, {0}, logits.data(), ctx);
    if (timings)
        ++timings->decoder_steps;
    const auto& ids = _impl->config.lang_ids;
    std::vector<float> sel;
    // Configured ids were filtered against the vocabulary at load; an id beyond it would read past
    // this buffer.
    for (int id : ids)
        sel.push_back(logits[id]);
    kernels::softmax(sel.data(), static_cast<int>(sel.size()));
    std::vector<LanguageProbability> out;
    for (size_t i = 0; i < ids.size(); ++i) {
        auto code = _impl->tokenizer.language_code(ids[i]);
        // An id the tokenizer does not know as a language is reported under its raw token text.
        out.push_back({code.value_or(_impl->tokenizer.token(ids[i])), ids[i], sel[i]});
    }
    // The stable sort keeps equally likely languages in the order of lang_ids.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.probability > b.probability; });
    if (timings)
        timings->decoder += now_seconds() - t0;
    return out;
}

// Splits the prompt in three: tokens before the last control token only fill the decoder state,
// that control token starts the search, and what follows is a forced prefix. For [sot, lang, task,
// x], prompt_length is 3 and start_step 2, so sot and lang go through the prompt pass, task is the
// start token and x the prefix.
GenerationResult WhisperRuntime::generate(const EncoderOutput& encoded, std::span<const int> prompt,
                                          const GenerateOptions& options, StageTimings* timings) const {
    const Tokenizer& tok = _impl->tokenizer;
    const int vocab = _impl->dims.vocab_size;
    if (options.beam_size < 1)
        throw AsrError("generate: beam_size must be at least 1");
    if (options.max_length < 1)
        throw AsrError("generate: max_length must be at least 1");
    for (int id : prompt)
        if (id < 0 || id >= vocab)
            throw AsrError("generate: prompt token " + std::to_string(id) + " outside the vocabulary");
    auto sot_it = std::find(prompt.begin(), prompt.end(), tok.sot());
    if (sot_it == prompt.end())
        throw AsrError("generate: the prompt has no <|startoftranscript|> token");
    const int sot_index = static_cast<int>(sot_it - prompt.begin());
    int prompt_length = sot_index;
    while (prompt_length < static_cast<int>(prompt.size()) && prompt[prompt_length] >= tok.sot() &&
           prompt[prompt_length] <= tok.no_timestamps())
        ++prompt_length;
    const int start_step = prompt_length - 1;
    const int max_length = std::min(options.max_length, _impl->dims.n_text_ctx);
    // At most half of max_length is generated, and less when a long prompt leaves less room: with
    // 448, a start_step of 2 gives min(224, 446) = 224 and a start_step of 300 gives min(224, 148)
    // = 148. If nothing is left, or max_length is 1, the result has no hypotheses at all, so
    // callers must check before taking the first.
    const int max_steps = std::min(max_length / 2, max_length - start_step);
    GenerationResult empty;
    if (max_steps <= 0)
        return empty;

    const double t0 = now_seconds();
    RunContext ctx{_impl->threads, timings ? &timings->decoder_gemm : nullptr};
    const Decoder& dec = *_impl->decoder;
    DecoderState state = dec.start(encoded, start_step + max_steps, ctx);

    SearchSetup s;
    // The setup holds plain pointers to locals of this call (state here, rules further down), so
    // both must outlive the search.
    s.decoder = &dec;
    s.state = &state;
    s.start_token = prompt[start_step];
    s.prefix.assign(prompt.begin() + prompt_length, prompt.end());
    s.max_steps = max_steps;
    s.eot = tok.eot();
    s.no_speech_id = tok.no_speech();
    s.ctx = ctx;
    s.timings = timings;

    float no_speech = 0.0f;
    // The no-speech probability belongs to the position of the start-of-transcript token. If that
    // token also starts the search, the search's first step supplies it; otherwise the prompt pass
    // below must return the logits of that row.
    const bool sot_is_start = sot_index == start_step;
    if (start_step > 0) {
        std::vector<int> rows;
        if (options.return_no_speech_prob && !sot_is_start)
            rows.push_back(sot_index);
        std::vector<float> logits(rows.size() * vocab);
        dec.forward(state, prompt.data(), start_step, rows, logits.data(), ctx);
        if (timings)
            ++timings->decoder_steps;
        if (!rows.empty())
            no_speech = probability_of(logits.data(), vocab, tok.no_speech());
    }
    s.no_speech_at_step0 = options.return_no_speech_prob && sot_is_start;
    if (timings)
        timings->decoder_setup += now_seconds() - t0;

    LogitsRules rules;
    if (options.repetition_penalty != 1.0f)
        rules.push_back(std::make_unique<RepetitionPenalty>(options.repetition_penalty));
    if (options.no_repeat_ngram_size > 0)
        rules.push_back(std::make_unique<NoRepeatNgram>(options.no_repeat_ngram_size));
    std::vector<int> suppress;
    // Apart from -1, ids outside the vocabulary are skipped silently here, whereas such ids in the
    // prompt throw.
    for (int id : options.suppress_tokens) {
        if (id == -1)
            suppress.insert(suppress.end(), _impl->config.suppress_ids.begin(), _impl->config.suppress_ids.end());
        else if (id >= 0 && id < vocab)
            suppress.push_back(id);
    }
    if (!suppress.empty())
        rules.push_back(std::make_unique<SuppressTokens>(std::move(suppress)));
    if (options.suppress_blank)
        rules.push_back(std::make_unique<SuppressBlank>(_impl->config.suppress_ids_begin));
    // A prompt whose control tokens end in no_timestamps gets no timestamp rules. The limit for
    // the first timestamp is held inside the vocabulary: with timestamps from 1000 and an index of
    // 50 it is 1050, but 1039 if the vocabulary has 1040 tokens.
    if (s.start_token != tok.no_timestamps())
        rules.push_back(std::make_unique<TimestampRules>(
            tok.eot(), tok.no_timestamps(), tok.timestamp_begin(),
            std::min(vocab - 1, tok.timestamp_begin() + options.max_initial_timestamp_index)));
    s.rules = &rules;

    GenerationResult r = options.beam_size > 1 ? beam_search(s, options) : greedy_search(s, options);
    // When the search measured the value itself, no_speech is still 0 and must not overwrite it.
    if (!s.no_speech_at_step0)
        r.no_speech_prob = no_speech;
    if (!options.return_no_speech_prob)
        r.no_speech_prob = 0.0f;
    if (timings)
        timings->decoder += now_seconds() - t0;
    return r;
}

} // namespace tessivo::asr
