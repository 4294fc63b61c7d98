/*
 * Edits one row of logits in place so that the token picked next obeys the decoding constraints.
 * Rules communicate through the row alone: a later rule sees what earlier ones disabled or
 * rescaled. The sequence holds the tokens chosen so far, forced prefix included, and the step
 * context tells forced steps from free ones. Out-of-range token ids are skipped by the list,
 * penalty and n-gram rules.
 */
#include "asr/decoding/logits_rules.h"

#include <algorithm>
#include <cmath>

#include "asr/kernels/ops.h"

namespace tessivo::asr {

namespace {
void disable_range(float* logits, int from, int to) {
    for (int i = std::max(from, 0); i < to; ++i)
        logits[i] = DISABLED_LOGIT;
}
} // namespace

void SuppressTokens::apply(float* logits, int vocab, std::span<const int>, const StepContext&) const {
    for (int id : _ids)
        if (id >= 0 && id < vocab)
            logits[id] = DISABLED_LOGIT;
}

void SuppressBlank::apply(float* logits, int vocab, std::span<const int>, const StepContext& step) const {
    if (step.step != step.sample_begin)
        return;
    for (int id : _ids)
        if (id >= 0 && id < vocab)
            logits[id] = DISABLED_LOGIT;
}

// Both branches make a repeated token less likely when the penalty exceeds 1: with 2, a logit of 3
// becomes 1.5 and -3 becomes -6.
void RepetitionPenalty::apply(float* logits, int vocab, std::span<const int> sequence, const StepContext&) const {
    // Duplicates are removed so a token is penalised once, however often it occurred.
    std::vector<int> seen(sequence.begin(), sequence.end());
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
    for (int id : seen)
        if (id >= 0 && id < vocab) {
            float& v = logits[id];
            v = v < 0.0f ? v * _penalty : v / _penalty;
        }
}

// Bans a token that would complete an n-gram already present. With n = 3 and sequence 5 7 9 5 7,
// the last two tokens match the start, so 9 is disabled.
void NoRepeatNgram::apply(float* logits, int vocab, std::span<const int> sequence, const StepContext&) const {
    const int len = static_cast<int>(sequence.size());
    if (_n <= 0 || len + 1 < _n)
        return;
    const int tail = _n - 1;
    for (int start = 0; start + tail < len; ++start) {
        bool same = true;
        for (int k = 0; k < tail && same; ++k)
            same = sequence[start + k] == sequence[len - tail + k];
        if (same) {
            const int next = sequence[start + tail];
            if (next >= 0 && next < vocab)
                logits[next] = DISABLED_LOGIT;
        }
    }
}

void TimestampRules::apply(float* logits, int vocab, std::span<const int> sequence, const StepContext& st) const {
    logits[_no_timestamps] = DISABLED_LOGIT;
    const int step = st.step;
    // Without a forced prefix, the first token has to be a timestamp from _begin to _max_initial.
    if (step == st.sample_begin && step == 0) {
        disable_range(logits, 0, _begin);
        disable_range(logits, _max_initial + 1, vocab);
        return;
    }
    if (step <= st.sample_begin)
        return;
    const int last = sequence[step - 1];
    // A single sampled token counts as its own predecessor, so an opening timestamp is treated as
    // a complete pair and text must follow.
    const int penult = step - 1 > st.sample_begin ? sequence[step - 2] : last;
    bool check = false;
    if (last >= _begin) {
        if (penult >= _begin) {
            disable_range(logits, _begin, vocab);
        } else {
            // A lone timestamp after text needs a partner: ordinary text is disabled, and the
            // partner may equal the last timestamp but not precede it.
            disable_range(logits, 0, _eot);
            disable_range(logits, _begin, last);
            check = true;
        }
    } else {
        check = true;
        for (int i = step - 1; i >= st.sample_begin; --i)
            if (sequence[i] >= _begin) {
                // After text, the next timestamp must be later than the most recent one.
                disable_range(logits, _begin, sequence[i] + 1);
                break;
            }
    }
    if (!check)
        return;
    // Normalised on a copy, since the caller still needs the row as logits.
    std::vector<float> logprobs(logits, logits + vocab);
    kernels::log_softmax(logprobs.data(), vocab);
    float text_max = -INFINITY;
    for (int i = 0; i < _begin; ++i)
        text_max = std::max(text_max, logprobs[i]);
    float ts_max = -INFINITY;
    for (int i = _begin; i < vocab; ++i)
        ts_max = std::max(ts_max, logprobs[i]);
    // With no timestamp possible, the sum below would compute infinity minus infinity.
    if (ts_max == -INFINITY)
        return;
    double sum = 0.0;
    for (int i = _begin; i < vocab; ++i)
        sum += std::exp(static_cast<double>(logprobs[i]) - ts_max);
    const double ts_logsumexp = ts_max + std::log(sum);
    // Timestamps win on their total, not their best entry: five at 0.1 each sum to 0.5 and beat a
    // best text token of 0.3, although each alone would lose.
    if (ts_logsumexp > text_max)
        disable_range(logits, 0, _begin);
}

} // namespace tessivo::asr
