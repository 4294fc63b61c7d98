/*
 * Generates token sequences by running the decoder one token per row at a time, either following
 * independent rows (greedy or sampling) or keeping the best-scoring beams. Each step goes through
 * the same order: cancellation check, decoder run, optional no-speech reading, rules, then
 * log-softmax and token choice. That order matters because the rules and the log-softmax overwrite
 * the logits buffer. Forced prefix tokens pass through the same loop but add nothing to the
 * leading score. Finished sequences become hypotheses, sorted by length-normalised score.
 */
#include "asr/decoding/search.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "asr/kernels/ops.h"

namespace tessivo::asr {

namespace {

// Called once before each decoder step, so cancelling takes effect between steps and the exception
// discards partial results.
void check_cancel(const GenerateOptions& o) {
    if (o.cancel && o.cancel->load(std::memory_order_relaxed))
        throw GenerationCancelled();
}

// Divides by length to the power of the penalty: -6 over 4 tokens gives -1.5 with penalty 1 and
// stays -6 with penalty 0. An empty sequence counts as length 1 to avoid dividing by zero.
float final_score(float cumulative, size_t length, float length_penalty) {
    const double len = static_cast<double>(std::max<size_t>(length, 1));
    return static_cast<float>(cumulative / std::pow(len, static_cast<double>(length_penalty)));
}

Hypothesis make_hypothesis(std::vector<int> ids, float cumulative, const GenerateOptions& o) {
    Hypothesis h;
    h.score = final_score(cumulative, ids.size(), o.length_penalty);
    // The extra 1 stands for the end token, which is scored but not stored in ids: -6 over 4 ids
    // gives -1.2. Both figures must be computed before ids is moved away.
    h.avg_logprob = cumulative / static_cast<float>(ids.size() + 1);
    h.ids = std::move(ids);
    return h;
}

// Rows marked in `done` are skipped: their sequences stopped growing, so the
// rules would read past their end.
void apply_rules(const SearchSetup& s, float* logits, int vocab, const std::vector<std::vector<int>>& seqs, int step,
                 const std::vector<bool>* done = nullptr) {
    StepContext ctx{step, static_cast<int>(s.prefix.size())};
    for (size_t b = 0; b < seqs.size(); ++b) {
        if (done && (*done)[b])
            continue;
        for (const auto& rule : *s.rules)
            rule->apply(logits + b * static_cast<size_t>(vocab), vocab, seqs[b], ctx);
    }
}

void run_step(const SearchSetup& s, const std::vector<int>& tokens, std::vector<float>& logits) {
    const int b = s.state->batch;
    const int vocab = s.decoder->vocab_size();
    // The batch can change between steps in beam search, so the buffer is resized each time; row b
    // starts at b * vocab.
    logits.resize(static_cast<size_t>(b) * vocab);
    std::vector<int> rows(b);
    std::iota(rows.begin(), rows.end(), 0);
    s.decoder->forward(*s.state, tokens.data(), 1, rows, logits.data(), s.ctx);
    if (s.timings)
        ++s.timings->decoder_steps;
}

} // namespace

float probability_of(const float* logits, int vocab, int id) {
    // Subtracting the maximum keeps the largest exponent at 0, so two logits of 1000 give 0.5 each
    // instead of overflowing. Needs a non-empty row and an id inside it.
    float m = logits[0];
    for (int i = 1; i < vocab; ++i)
        m = std::max(m, logits[i]);
    double sum = 0.0;
    for (int i = 0; i < vocab; ++i)
        sum += std::exp(static_cast<double>(logits[i]) - m);
    return static_cast<float>(std::exp(static_cast<double>(logits[id]) - m) / sum);
}

GenerationResult greedy_search(const SearchSetup& s, const GenerateOptions& o) {
    const int vocab = s.decoder->vocab_size();
    const int n = std::max(1, o.num_hypotheses);
    // A top-k of 1 or a temperature of zero or less selects the plain maximum.
    const bool sampling = o.sampling_topk != 1 && o.sampling_temperature > 0.0f;
    if (n > 1) {
        // The state arrives with one primed row; selecting row 0 n times gives each hypothesis its
        // own.
        std::vector<int> rows(n, 0);
        s.decoder->select(*s.state, rows);
    }
    // Seed 0 means a fresh random seed, so such sampling runs are not repeatable.
    std::mt19937 rng(o.seed ? static_cast<std::mt19937::result_type>(o.seed) : std::random_device{}());
    const int sample_begin = static_cast<int>(s.prefix.size());

    std::vector<std::vector<int>> seqs(n);
    std::vector<float> cum(n, 0.0f);
    std::vector<bool> done(n, false);
    std::vector<std::vector<std::vector<float>>> step_logits(n);
    std::vector<int> input(n, s.start_token);
    std::vector<float> logits;
    GenerationResult result;

    for (int step = 0; step < s.max_steps; ++step) {
        check_cancel(o);
        run_step(s, input, logits);
        // Must come before the rules, which would change the distribution being measured.
        if (step == 0 && s.no_speech_at_step0 && s.no_speech_id >= 0)
            result.no_speech_prob = probability_of(logits.data(), vocab, s.no_speech_id);
        apply_rules(s, logits.data(), vocab, seqs, step, &done);
        const bool last_step = step == s.max_steps - 1;
        for (int b = 0; b < n; ++b) {
            if (done[b])
                continue;
            float* row = logits.data() + static_cast<size_t>(b) * vocab;
            // Copied after the rules but before log-softmax, so disabled entries show up in the
            // returned logits.
            if (o.return_logits_vocab)
                step_logits[b].emplace_back(row, row + vocab);
            int token;
            float logprob = 0.0f;
            // Forced tokens keep log-probability 0: they lengthen the sequence without changing
            // its cumulative score.
            if (step < sample_begin) {
                token = s.prefix[step];
            } else {
                kernels::log_softmax(row, vocab);
                if (!sampling) {
                    token = static_cast<int>(std::max_element(row, row + vocab) - row);
                } else {
                    std::vector<int> ids(vocab);
                    std::iota(ids.begin(), ids.end(), 0);
                    // A top-k of zero or less samples from the whole vocabulary.
                    int k = o.sampling_topk > 0 ? std::min(o.sampling_topk, vocab) : vocab;
                    if (k < vocab)
                        std::partial_sort(ids.begin(), ids.begin() + k, ids.end(),
                                          [&](int a, int c) { return row[a] > row[c]; });
                    std::vector<double> w(k);
                    // Shifting by the maximum makes the largest weight 1. At temperature 0.5,
                    // log-probabilities -1 and -2 scale to -2 and -4, giving weights 1 and about
                    // 0.135; the distribution normalises them.
                    double mx = -INFINITY;
                    for (int i = 0; i < k; ++i)
                        mx = std::max(mx, static_cast<double>(row[ids[i]]) / o.sampling_temperature);
                    for (int i = 0; i < k; ++i)
                        w[i] = std::exp(static_cast<double>(row[ids[i]]) / o.sampling_temperature - mx);
                    std::discrete_distribution<int> dist(w.begin(), w.end());
                    token = ids[dist(rng)];
                }
                // The score uses the log-probability before temperature scaling.
                logprob = row[token];
            }
            cum[b] += logprob;
            // The end token's log-probability is already in cum, but the token itself is not
            // stored. An equal id inside the forced prefix does not end the row.
            if (token == s.eot && step >= sample_begin) {
                done[b] = true;
            } else {
                seqs[b].push_back(token);
                if (last_step)
                    done[b] = true;
            }
            // Finished rows skip this and keep their last input, so the batch stays at n rows and
            // their further output is ignored.
            input[b] = token;
        }
        if (std::all_of(done.begin(), done.end(), [](bool d) { return d; }))
            break;
    }
    for (int b = 0; b < n; ++b) {
        Hypothesis h = make_hypothesis(std::move(seqs[b]), cum[b], o);
        h.logits = std::move(step_logits[b]);
        result.hypotheses.push_back(std::move(h));
    }
    std::stable_sort(result.hypotheses.begin(), result.hypotheses.end(),
                     [](const Hypothesis& a, const Hypothesis& c) { return a.score > c.score; });
    return result;
}

GenerationResult beam_search(const SearchSetup& s, const GenerateOptions& o) {
    const int vocab = s.decoder->vocab_size();
    const int beam = o.beam_size;
    // A live beam can contribute at most one end token, so of 2 * beam candidates at least half
    // can still continue.
    const int candidates = 2 * beam;
    const int sample_begin = static_cast<int>(s.prefix.size());
    // Patience scales how many finished hypotheses end the search: beam 5 with patience 2 waits
    // for 10.
    const size_t wanted = static_cast<size_t>(std::max(1L, std::lround(beam * o.patience)));

    struct Finished {
        std::vector<int> ids;
        float cumulative;
        std::vector<std::vector<float>> logits;
    };
    std::vector<Finished> finished;
    // Starts from the single primed row; the first step's candidates widen it to the beam size.
    std::vector<std::vector<int>> seqs(1);
    std::vector<float> cum(1, 0.0f);
    std::vector<std::vector<std::vector<float>>> hist(1);
    std::vector<int> input(1, s.start_token);
    std::vector<float> logits;
    GenerationResult result;

    for (int step = 0; step < s.max_steps; ++step) {
        check_cancel(o);
        run_step(s, input, logits);
        const int cur = static_cast<int>(seqs.size());
        if (step == 0 && s.no_speech_at_step0 && s.no_speech_id >= 0)
            result.no_speech_prob = probability_of(logits.data(), vocab, s.no_speech_id);
        // No done list is needed, because finished sequences leave the batch.
        apply_rules(s, logits.data(), vocab, seqs, step);
        std::vector<std::vector<float>> raw;
        if (o.return_logits_vocab)
            for (int b = 0; b < cur; ++b)
                raw.emplace_back(logits.begin() + static_cast<size_t>(b) * vocab,
                                 logits.begin() + static_cast<size_t>(b + 1) * vocab);
        // Candidates: top 2*beam over (cumulative + log-prob) of every live beam.
        std::vector<std::pair<float, int>> top; // (score, beam * vocab + id)
        for (int b = 0; b < cur; ++b) {
            float* row = logits.data() + static_cast<size_t>(b) * vocab;
            kernels::log_softmax(row, vocab);
            for (int id = 0; id < vocab; ++id) {
                const float sc = cum[b] + row[id];
                // With std::greater this is a min-heap: the front is the weakest candidate kept
                // and the one to be replaced.
                if (static_cast<int>(top.size()) < candidates) {
                    top.emplace_back(sc, b * vocab + id);
                    std::push_heap(top.begin(), top.end(), std::greater<>());
                } else if (sc > top.front().first) {
                    std::pop_heap(top.begin(), top.end(), std::greater<>());
                    top.back() = {sc, b * vocab + id};
                    std::push_heap(top.begin(), top.end(), std::greater<>());
                }
            }
        }
        // Ties go to the lower packed index, which makes the order deterministic.
        std::sort(top.begin(), top.end(), [](const auto& a, const auto& c) {
            return a.first != c.first ? a.first > c.first : a.second < c.second;
        });
        std::vector<int> parent(top.size()), ids(top.size());
        std::vector<float> scores(top.size());
        for (size_t k = 0; k < top.size(); ++k) {
            // Undoes the packing: with vocab 100, index 207 is beam 2, token 7.
            parent[k] = top[k].second / vocab;
            ids[k] = top[k].second % vocab;
            scores[k] = top[k].first;
        }
        if (step < sample_begin) {
            for (size_t k = 0; k < ids.size(); ++k) {
                ids[k] = s.prefix[step];
                // While the prefix is forced, the beams are copies of one sequence. Only the first
                // keeps a usable score, so at the first free step its continuations outrank those
                // of the copies.
                scores[k] = k == 0 ? 0.0f : -1e10f;
            }
        } else if (step == sample_begin && sample_begin > 0) {
            // A copy that ends here would count as finished with a meaningless score, so its end
            // token becomes a low-scoring filler.
            for (size_t k = 0; k < ids.size(); ++k)
                if (parent[k] > 0 && ids[k] == s.eot) {
                    ids[k] = 0;
                    scores[k] = -1e10f;
                }
        }
        const bool last_step = step == s.max_steps - 1;
        std::vector<int> next_parent, next_ids;
        std::vector<float> next_cum;
        // Walks from best to worst: an end token among the first beam ranks finishes, one further
        // down is dropped, and other tokens fill the live slots. With beam 2 and candidates A,
        // end, B, C, the end finishes while A and B continue.
        for (size_t k = 0; k < ids.size() && static_cast<int>(next_ids.size()) < beam; ++k) {
            const bool is_eot = ids[k] == s.eot && step >= sample_begin;
            if (k < static_cast<size_t>(beam) && (is_eot || last_step)) {
                Finished f{seqs[parent[k]], scores[k], {}};
                // At the step limit a sequence finishes without an end token, so its final token
                // still has to be appended.
                if (!is_eot)
                    f.ids.push_back(ids[k]);
                if (o.return_logits_vocab) {
                    f.logits = hist[parent[k]];
                    f.logits.push_back(raw[parent[k]]);
                }
                finished.push_back(std::move(f));
                continue;
            }
            if (is_eot)
                continue;
            next_parent.push_back(parent[k]);
            next_ids.push_back(ids[k]);
            next_cum.push_back(scores[k]);
        }
        if (finished.size() >= wanted || last_step || next_ids.empty())
            break;
        std::vector<std::vector<int>> new_seqs;
        std::vector<std::vector<std::vector<float>>> new_hist;
        for (size_t k = 0; k < next_ids.size(); ++k) {
            // Copied, not moved, because several new beams may share one parent.
            new_seqs.push_back(seqs[next_parent[k]]);
            new_seqs.back().push_back(next_ids[k]);
            if (o.return_logits_vocab) {
                new_hist.push_back(hist[next_parent[k]]);
                new_hist.back().push_back(raw[next_parent[k]]);
            }
        }
        seqs = std::move(new_seqs);
        hist = std::move(new_hist);
        if (!o.return_logits_vocab)
            hist.assign(seqs.size(), {});
        cum = std::move(next_cum);
        input = next_ids;
        // Reorders the decoder state to match the new beams; without it, the next step would pair
        // a token with another beam's history.
        s.decoder->select(*s.state, next_parent);
    }
    for (auto& f : finished) {
        Hypothesis h = make_hypothesis(std::move(f.ids), f.cumulative, o);
        h.logits = std::move(f.logits);
        result.hypotheses.push_back(std::move(h));
    }
    std::stable_sort(result.hypotheses.begin(), result.hypotheses.end(),
                     [](const Hypothesis& a, const Hypothesis& c) { return a.score > c.score; });
    // Trimmed after sorting so the best remain; fewer than requested may come back.
    if (static_cast<int>(result.hypotheses.size()) > std::max(1, o.num_hypotheses))
        result.hypotheses.resize(std::max(1, o.num_hypotheses));
    return result;
}

} // namespace tessivo::asr
