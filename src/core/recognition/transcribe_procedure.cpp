/*
 * Turns mono samples into timed text segments by moving a window of up to asr::N_FRAMES mel frames
 * along the audio. Options are checked first, then silence is cut out if asked, features are
 * computed and the language is settled; the start tokens and the suppression list must be ready
 * before the first window is decoded. Each window is encoded, decoded at one temperature after
 * another until a result passes the thresholds, and cut into segments at its timestamp tokens.
 * Those timestamps also decide where the next window starts, and the tokens of kept segments
 * become the context of later prompts.
 */
#include "core/recognition/transcribe_procedure.h"

#include "asr/whisper_runtime.h"
#include "core/errors.h"
#include "core/logging.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

namespace tessivo::recognition {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double TIME_PER_FRAME = 0.01; // seconds per mel frame
constexpr double TIME_PRECISION = 0.02; // seconds per timestamp token
// Must agree with the two constants above: 2 frames * 0.01 s = 0.02 s. Segment times use
// TIME_PRECISION while seek uses this stride, so a mismatch would start the next window at another
// time than the last segment's end.
constexpr int INPUT_STRIDE = 2;         // mel frames per timestamp step

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string strip(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) {
        return {};
    }
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Result of one decoding attempt, with the measures that decide whether the next temperature is
// tried and whether run drops the window as silence.
struct Decoded {
    asr::Hypothesis best;
    float no_speech_prob = 0.0f;
    float avg_logprob = 0.0f;
    float temperature = 0.0f;
    float compression_ratio = 0.0f;
};

// State of a single recognition. The model, the options and the cancel flag are borrowed and must
// outlive it; the flag is only handed to the runtime's generation and not polled here.
class Procedure {
public:
    Procedure(const asr::WhisperRuntime& model, const TranscribeOptions& options, const std::atomic<bool>* cancel)
        : _model(model), _tok(model.tokenizer()), _options(options), _cancel(cancel) {}

    Transcription run(std::span<const float> audio, const WindowProgress& progress);

private:
    std::vector<int> suppressed_tokens() const;
    std::pair<std::string, float> detect_language(const asr::Features& features, int content_frames,
                                                  std::optional<asr::EncoderOutput>& first_window);
    asr::EncoderOutput encode(const asr::Features& window);
    std::vector<int> prompt(std::span<const int> previous) const;
    Decoded generate_with_fallback(const asr::EncoderOutput& encoded, const std::vector<int>& prompt);

    const asr::WhisperRuntime& _model;
    const asr::Tokenizer& _tok;
    const TranscribeOptions& _options;
    const std::atomic<bool>* _cancel;
    // Set by run once the language is known; prompt reads it for each window.
    std::vector<int> _sot_sequence;
    std::vector<int> _suppress;
    asr::StageTimings _stage;
};

// Builds a sorted list without duplicates. -1 in the options is a request for the tokenizer's
// non-speech tokens, and other negative ids are dropped.
std::vector<int> Procedure::suppressed_tokens() const {
    if (_options.suppress_tokens.empty()) {
        return {}; // nothing at all is suppressed
    }
    std::set<int> ids;
    const bool expand = std::find(_options.suppress_tokens.begin(), _options.suppress_tokens.end(), -1) !=
                        _options.suppress_tokens.end();
    for (int id : _options.suppress_tokens) {
        if (id >= 0) {
            ids.insert(id);
        }
    }
    if (expand) {
        if (_tok.can_encode()) {
            for (int id : _tok.non_speech_tokens()) {
                ids.insert(id);
            }
        } else {
            ids.insert(-1); // no BPE merges: let the runtime use the model's own list
        }
    }
    // Control tokens are added to any non-empty list, so a caller who names one id of their own
    // still cannot get a task or start token in the middle of the text.
    for (int id : {_tok.transcribe(), _tok.translate(), _tok.sot(), _tok.sot_prev(), _tok.sot_lm(), _tok.no_speech()}) {
        ids.insert(id);
    }
    return {ids.begin(), ids.end()};
}

asr::EncoderOutput Procedure::encode(const asr::Features& window) {
    return _model.encode(window, &_stage);
}

// Tries windows from the start until one language exceeds the threshold; failing that, the
// language that came first in the most windows wins. The encoding of the first window is handed
// back through first_window so that run need not compute it twice.
std::pair<std::string, float> Procedure::detect_language(const asr::Features& features, int content_frames,
                                                         std::optional<asr::EncoderOutput>& first_window) {
    std::map<std::string, std::vector<float>> seen;
    // With 3000 frames per window, 7000 content frames and 3 detection segments, the windows start
    // at 0, 3000 and 6000, and the last one holds 1000 frames before padding.
    const int limit = std::min(content_frames, _options.language_detection_segments * asr::N_FRAMES);
    for (int start = 0; start < std::max(limit, 1); start += asr::N_FRAMES) {
        const int count = std::min(asr::N_FRAMES, limit - start);
        auto encoded = encode(asr::pad_or_trim(features, start, count));
        const auto probs = _model.detect_language(encoded, &_stage);
        if (start == 0) {
            first_window = std::move(encoded);
        }
        if (probs.empty()) {
            break;
        }
        if (probs.front().probability > _options.language_detection_threshold) {
            return {probs.front().code, probs.front().probability};
        }
        seen[probs.front().code].push_back(probs.front().probability);
    }
    if (seen.empty()) {
        return {"en", 1.0f};
    }
    auto most = seen.begin();
    for (auto it = seen.begin(); it != seen.end(); ++it) {
        // The strict comparison leaves a tie with the code that sorts first: one vote each for
        // "de" and "en" gives "de". The probability returned is the winner's highest, not an
        // average.
        if (it->second.size() > most->second.size()) {
            most = it;
        }
    }
    return {most->first, *std::max_element(most->second.begin(), most->second.end())};
}

// Order matters to the model: earlier text behind its marker, then the start sequence, then the
// no-timestamps token if wanted. An empty `previous` leaves the marker out as well.
std::vector<int> Procedure::prompt(std::span<const int> previous) const {
    std::vector<int> out;
    if (!previous.empty()) {
        out.push_back(_tok.sot_prev());
        // Keeps the newest tokens, so that marker and context together fill at most half of
        // MAX_LENGTH: for a length of 448, the last 223 tokens plus the marker.
        const std::size_t keep = std::min<std::size_t>(previous.size(), asr::MAX_LENGTH / 2 - 1);
        out.insert(out.end(), previous.end() - static_cast<std::ptrdiff_t>(keep), previous.end());
    }
    out.insert(out.end(), _sot_sequence.begin(), _sot_sequence.end());
    if (_options.without_timestamps) {
        out.push_back(_tok.no_timestamps());
    }
    return out;
}

// Decodes one window at each temperature in turn and returns the first result that passes the
// thresholds. A threshold that is not set cannot fail a result.
Decoded Procedure::generate_with_fallback(const asr::EncoderOutput& encoded, const std::vector<int>& prompt) {
    std::vector<Decoded> all, below_cr;
    asr::GenerateOptions g;
    g.length_penalty = _options.length_penalty;
    g.repetition_penalty = _options.repetition_penalty;
    g.no_repeat_ngram_size = _options.no_repeat_ngram_size;
    g.max_length = asr::MAX_LENGTH;
    g.return_scores = true;
    g.return_no_speech_prob = true;
    g.suppress_blank = _options.suppress_blank;
    g.suppress_tokens = _suppress;
    // Converts seconds to timestamp steps: 1.0 s / 0.02 s = 50. Rounding keeps a quotient just
    // below a whole number from losing a step.
    g.max_initial_timestamp_index = static_cast<int>(std::lround(_options.max_initial_timestamp / TIME_PRECISION));
    g.cancel = _cancel;
    // An empty list counts as the single temperature 0, so at least one attempt is made and the
    // choice after the loop has something to choose from. The reference keeps the temporary vector
    // alive until the method ends.
    const auto& temperatures = _options.temperatures.empty() ? std::vector<float>{0.0f} : _options.temperatures;
    float last_temperature = 0.0f;
    for (const float t : temperatures) {
        last_temperature = t;
        // The same `g` serves each attempt, so both branches set the beam size, the hypothesis
        // count and the sampling fields; otherwise the values of the previous temperature would
        // carry over.
        if (t > 0.0f) {
            g.beam_size = 1;
            g.num_hypotheses = _options.best_of;
            g.sampling_topk = 0;
            g.sampling_temperature = t;
        } else {
            g.beam_size = _options.beam_size;
            g.patience = _options.patience;
            g.num_hypotheses = 1;
            g.sampling_topk = 1;
            g.sampling_temperature = 1.0f;
        }
        auto result = _model.generate(encoded, prompt, g, &_stage);
        if (result.hypotheses.empty()) {
            throw Error("the recogniser returned no hypothesis");
        }
        Decoded d;
        d.best = std::move(result.hypotheses.front());
        d.no_speech_prob = result.no_speech_prob;
        d.avg_logprob = d.best.avg_logprob;
        d.temperature = t;
        // Measured on trimmed text. Empty text gives 0, which does not count as repetitive.
        d.compression_ratio = compression_ratio(strip(_tok.decode(d.best.ids)));
        bool needs_fallback = false;
        if (_options.compression_ratio_threshold) {
            if (d.compression_ratio > *_options.compression_ratio_threshold) {
                needs_fallback = true;
            } else {
                // A copy, because `d` may still be returned or moved into `all` below. It records
                // that the text was not repetitive, even if it then fails on probability.
                below_cr.push_back(d);
            }
        }
        if (_options.log_prob_threshold && d.avg_logprob < *_options.log_prob_threshold) {
            needs_fallback = true;
        }
        // Overrides both checks above. With the default thresholds, a no-speech probability of 0.8
        // and an average of -1.3 end the attempts here, and run then skips the window by the same
        // two values.
        if (_options.no_speech_threshold && d.no_speech_prob > *_options.no_speech_threshold &&
            _options.log_prob_threshold && d.avg_logprob < *_options.log_prob_threshold) {
            needs_fallback = false; // silence: nothing better will come out
        }
        if (!needs_fallback) {
            return d;
        }
        all.push_back(std::move(d));
    }
    // Every temperature failed: the most probable result, preferring those
    // that do not repeat themselves; the last temperature tried is reported.
    const auto& pool = below_cr.empty() ? all : below_cr;
    // Given one result with ratio 3.0 and average -0.4 and another with 1.8 and -1.2, the second
    // is taken under the default limit of 2.4, although it is less probable.
    Decoded best = *std::max_element(pool.begin(), pool.end(),
                                     [](const Decoded& a, const Decoded& b) { return a.avg_logprob < b.avg_logprob; });
    // run compares this value with prompt_reset_on_temperature: with the defaults it is 1.0, above
    // 0.5, so a window that failed throughout does not become context for the next.
    best.temperature = last_temperature;
    return best;
}

// A stretch of one window's tokens, timestamps included. Times are seconds in the audio that was
// decoded, which is the joined speech when the voice filter is on.
struct Split {
    double start, end;
    std::vector<int> tokens;
};

// Cuts a window's tokens into segments at each pair of adjacent timestamps
// and advances `seek` (mel frames) to where the next window starts: after the
// last complete timestamp, or past the window when the text ran to its end.
std::vector<Split> split_at_timestamps(const std::vector<int>& tokens, int tb, double time_offset, int segment_size,
                                       int& seek) {
    // Ids from `tb` upwards are timestamps: tb + n means n * 0.02 s after the window's start.
    const auto is_ts = [&](int id) { return id >= tb; };
    std::vector<Split> parts;
    // Text followed by one lone timestamp: the last segment is closed and no other was opened, so
    // the rest of the window is taken as done.
    const bool single_timestamp_ending =
        tokens.size() >= 2 && !is_ts(tokens[tokens.size() - 2]) && is_ts(tokens.back());
    std::vector<std::size_t> slices;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        if (is_ts(tokens[i]) && is_ts(tokens[i - 1])) {
            // The index is that of the pair's second timestamp, so the first closes one slice and
            // the second opens the next.
            slices.push_back(i);
        }
    }
    // Without a pair the whole window becomes one segment. Its end is the last timestamp, e.g. tb
    // + 150 gives 3 s, unless there is none or it is `tb` itself; then the window's full length is
    // used. Either way seek moves by the whole window.
    if (slices.empty()) {
        double duration = segment_size * TIME_PER_FRAME;
        for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
            if (is_ts(*it)) {
                if (*it != tb) {
                    duration = (*it - tb) * TIME_PRECISION;
                }
                break;
            }
        }
        parts.push_back({time_offset, time_offset + duration, tokens});
        seek += segment_size;
        return parts;
    }
    if (single_timestamp_ending) {
        slices.push_back(tokens.size());
    }
    std::size_t last = 0;
    for (const std::size_t current : slices) {
        std::vector<int> sliced(tokens.begin() + static_cast<std::ptrdiff_t>(last),
                                tokens.begin() + static_cast<std::ptrdiff_t>(current));
        // The braces evaluate left to right, so both times are read before `sliced` is moved away.
        // No slice is empty, since the indices start at 1 or later and rise.
        parts.push_back({time_offset + (sliced.front() - tb) * TIME_PRECISION,
                         time_offset + (sliced.back() - tb) * TIME_PRECISION, std::move(sliced)});
        last = current;
    }
    // For 0.00 A 2.00 2.00 B, only A is kept and seek moves 100 steps * 2 = 200 frames, so B is
    // decoded again from 2 s. Had a lone 5.00 followed B, both would be kept and the whole window
    // passed.
    seek += single_timestamp_ending ? segment_size : (tokens[last - 1] - tb) * INPUT_STRIDE;
    return parts;
}

Transcription Procedure::run(std::span<const float> audio, const WindowProgress& progress) {
    const auto t_total = Clock::now();
    Transcription out;
    out.duration = static_cast<double>(audio.size()) / asr::SAMPLE_RATE;
    if (_options.task != "transcribe" && _options.task != "translate") {
        throw Error(fmt::format("unknown task '{}' (use transcribe or translate)", _options.task));
    }
    const auto& dims = _model.dims();
    if (_options.language && dims.is_multilingual && !_tok.language_token(*_options.language)) {
        throw Error(fmt::format("unknown language code '{}'", *_options.language));
    }
    // An English-only model has no language token and always writes English.
    // Asked for another language it would silently turn that speech into
    // English-sounding text, so that is refused; "translate" (into English) is
    // what it does anyway.
    if (_options.language && !dims.is_multilingual && *_options.language != "en") {
        throw Error(fmt::format("the model is English-only and cannot recognise language '{}': choose a "
                                "multilingual model, or the language en",
                                *_options.language));
    }

    // Checked even when vad_filter is off. Regions may touch but not overlap: 0-100 then 100-200
    // passes, 0-100 then 80-200 throws. Starting from 0 also rejects a negative start.
    if (_options.speech_chunks) {
        std::int64_t previous_end = 0;
        for (const auto& c : *_options.speech_chunks) {
            if (c.start < previous_end || c.end <= c.start || c.end > static_cast<std::int64_t>(audio.size())) {
                throw Error(fmt::format("speech region {}-{} (samples) is not a sorted, non-overlapping stretch of "
                                        "the {} samples of audio",
                                        c.start, c.end, audio.size()));
            }
            previous_end = c.end;
        }
    }
    // Declared outside the block because `audio` is pointed at this buffer and read after it.
    std::vector<float> speech;
    std::optional<SpeechTimestampsMap> restore;
    if (_options.vad_filter) {
        const auto chunks =
            _options.speech_chunks ? *_options.speech_chunks : get_speech_timestamps(audio, _options.vad_options);
        for (const auto& c : chunks) {
            out.speech_regions.emplace_back(static_cast<double>(c.start) / asr::SAMPLE_RATE,
                                            static_cast<double>(c.end) / asr::SAMPLE_RATE);
        }
        speech = collect_chunks(audio, chunks);
        restore.emplace(chunks, asr::SAMPLE_RATE);
        audio = speech;
    }
    out.duration_after_vad = static_cast<double>(audio.size()) / asr::SAMPLE_RATE;
    // Reached for empty input and also when the filter found no speech. The language is then the
    // requested one or empty, as nothing was detected.
    if (audio.empty()) {
        out.language = _options.language.value_or("");
        out.timings.total = since(t_total);
        return out; // nothing to decode
    }

    const auto features = _model.features(audio, &_stage);
    const int content_frames = features.frames - 1;
    std::optional<asr::EncoderOutput> first_window;
    if (!dims.is_multilingual) {
        out.language = "en";
    } else if (_options.language) {
        out.language = *_options.language;
    } else {
        std::tie(out.language, out.language_probability) = detect_language(features, content_frames, first_window);
    }
    // An English-only model gets the start token alone; a multilingual one also needs the language
    // and the task, in that order.
    _sot_sequence = {_tok.sot()};
    if (dims.is_multilingual) {
        const auto lang = _tok.language_token(out.language);
        if (!lang) {
            throw Error(fmt::format("unknown language code '{}'", out.language));
        }
        _sot_sequence.push_back(*lang);
        _sot_sequence.push_back(_options.task == "translate" ? _tok.translate() : _tok.transcribe());
    }
    _suppress = suppressed_tokens();

    std::vector<int> all_tokens;
    // Index into all_tokens where the context for the next prompt begins; moving it to the end
    // forgets the earlier text without erasing it.
    std::size_t prompt_reset_since = 0;
    int seek = 0;
    int next_id = 0;
    const auto expected_windows = [&](int at) {
        // Windows done plus the rest rounded up. With 7000 frames and 3000 per window the first
        // estimate is 3; if the first window ends at frame 500, it becomes 1 + 3 = 4.
        return out.windows + (content_frames - at + asr::N_FRAMES - 1) / asr::N_FRAMES;
    };
    while (seek < content_frames) {
        const double time_offset = seek * TIME_PER_FRAME;
        const int segment_size = std::min(asr::N_FRAMES, content_frames - seek);
        // A view into all_tokens, used up by prompt() before the insertions below can reallocate
        // the vector.
        const std::span<const int> previous(all_tokens.data() + prompt_reset_since,
                                            all_tokens.size() - prompt_reset_since);
        // The language-detection encoding is the same window: keep it.
        asr::EncoderOutput encoded =
            (seek == 0 && first_window && segment_size == std::min(asr::N_FRAMES, content_frames))
                ? std::move(*first_window)
                : encode(asr::pad_or_trim(features, seek, segment_size));
        first_window.reset();
        const auto decoded = generate_with_fallback(encoded, prompt(previous));
        ++out.windows;

        if (_options.no_speech_threshold) {
            // A confident text outweighs the no-speech probability: 0.8 with an average of -0.3 is
            // kept under the defaults. Without a log_prob_threshold the no-speech probability
            // decides alone. A skipped window leaves the context as it was.
            bool skip = decoded.no_speech_prob > *_options.no_speech_threshold;
            if (_options.log_prob_threshold && decoded.avg_logprob > *_options.log_prob_threshold) {
                skip = false;
            }
            if (skip) {
                seek += segment_size;
                if (progress) {
                    progress(out.windows, expected_windows(seek));
                }
                continue;
            }
        }

        const int previous_seek = seek;
        std::vector<Split> parts =
            split_at_timestamps(decoded.best.ids, _tok.timestamp_begin(), time_offset, segment_size, seek);
        // A window whose last complete timestamp is its start would be decoded
        // again with the same prompt for ever: move on past it.
        if (seek <= previous_seek) {
            seek = previous_seek + segment_size;
        }

        for (auto& part : parts) {
            std::string text = _tok.decode(part.tokens);
            // Segments of no length or with blank text are dropped before they get an id or enter
            // the context, so ids run from 1 without gaps.
            if (part.start == part.end || strip(text).empty()) {
                continue;
            }
            all_tokens.insert(all_tokens.end(), part.tokens.begin(), part.tokens.end());
            Segment s;
            s.id = ++next_id;
            s.seek = previous_seek;
            s.start = part.start;
            s.end = part.end;
            // With the filter on, times count along the joined speech and have to be mapped back
            // to the original recording before they are clamped to its duration.
            if (restore) {
                s.start = restore->original_time(part.start);
                s.end = restore->original_time(part.end, true);
            }
            // A timestamp token can point past the end of the recording (into
            // the window's padding) or, when a text token starts a slice,
            // before its start: no segment lies outside the audio.
            s.start = std::clamp(s.start, 0.0, out.duration);
            // Needs the clamped start as its lower bound: that keeps the end from preceding the
            // start, and the bounds in order as std::clamp requires.
            s.end = std::clamp(s.end, s.start, out.duration);
            s.text = std::move(text);
            s.tokens = std::move(part.tokens);
            s.avg_logprob = decoded.avg_logprob;
            s.compression_ratio = decoded.compression_ratio;
            s.no_speech_prob = decoded.no_speech_prob;
            s.temperature = decoded.temperature;
            out.segments.push_back(std::move(s));
        }
        // Under the defaults a window decoded at 0.6 clears the context and one at 0.4 keeps it.
        // This runs after the window's own tokens were added, so they are forgotten too.
        if (!_options.condition_on_previous_text || decoded.temperature > _options.prompt_reset_on_temperature) {
            prompt_reset_since = all_tokens.size();
        }
        if (progress) {
            progress(out.windows, expected_windows(seek));
        }
    }

    for (const auto& s : out.segments) {
        const auto t = strip(s.text);
        if (!t.empty()) {
            out.text += out.text.empty() ? t : " " + t;
        }
    }
    out.timings.features = _stage.features;
    out.timings.encode = _stage.encoder;
    out.timings.decode = _stage.decoder;
    out.timings.total = since(t_total);
    return out;
}

} // namespace

// With no thresholds left the first attempt is always accepted. Clearing no_speech_threshold also
// stops run from skipping windows as silent.
void TranscribeOptions::disable_fallback() {
    temperatures = {0.0f};
    compression_ratio_threshold.reset();
    log_prob_threshold.reset();
    no_speech_threshold.reset();
}

// Repetitive text compresses well and scores high: 300 bytes packed into 20 give 15. Very short
// text can score below 1, because zlib adds its own overhead.
float compression_ratio(const std::string& text) {
    if (text.empty()) {
        return 0.0f;
    }
    // `size` goes in as the buffer's capacity and comes back as the compressed length.
    // compressBound gives the worst case, so the output always fits.
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<Bytef> buffer(size);
    if (compress2(buffer.data(), &size, reinterpret_cast<const Bytef*>(text.data()), static_cast<uLong>(text.size()),
                  6) != Z_OK) {
        return 0.0f;
    }
    return static_cast<float>(text.size()) / static_cast<float>(size);
}

Transcription transcribe_audio(const asr::WhisperRuntime& model, std::span<const float> audio,
                               const TranscribeOptions& options, const WindowProgress& progress,
                               const std::atomic<bool>* cancel) {
    // A new Procedure for each call, so tokens and timings of one recognition do not reach the
    // next.
    return Procedure(model, options, cancel).run(audio, progress);
}

} // namespace tessivo::recognition
