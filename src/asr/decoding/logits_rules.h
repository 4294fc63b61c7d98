#pragma once
// Logits rules applied at every decoding step, in order: repetition penalty, no-repeat n-gram,
// suppressed tokens, suppress-blank at the first free step, and the Whisper timestamp rules.
// Each rule disables entries by writing the lowest float. Immutable once built; thread-safe.

#include <memory>
#include <span>
#include <vector>

namespace tessivo::asr {

constexpr float DISABLED_LOGIT = -3.4028234663852886e38f;

struct StepContext {
    int step = 0;         // decoding step after the start token
    int sample_begin = 0; // number of forced prefix tokens
};

class LogitsRule {
public:
    virtual ~LogitsRule() = default;
    // logits: one row of vocab values for a hypothesis whose tokens after the start token are `sequence`.
    virtual void apply(float* logits, int vocab, std::span<const int> sequence, const StepContext& step) const = 0;
};

class SuppressTokens : public LogitsRule {
public:
    explicit SuppressTokens(std::vector<int> ids) : _ids(std::move(ids)) {}
    void apply(float* logits, int vocab, std::span<const int> sequence, const StepContext& step) const override;

private:
    std::vector<int> _ids;
};

class SuppressBlank : public LogitsRule {
public:
    explicit SuppressBlank(std::vector<int> ids) : _ids(std::move(ids)) {}
    void apply(float* logits, int vocab, std::span<const int> sequence, const StepContext& step) const override;

private:
    std::vector<int> _ids;
};

class RepetitionPenalty : public LogitsRule {
public:
    explicit RepetitionPenalty(float penalty) : _penalty(penalty) {}
    void apply(float* logits, int vocab, std::span<const int> sequence, const StepContext& step) const override;

private:
    float _penalty;
};

class NoRepeatNgram : public LogitsRule {
public:
    explicit NoRepeatNgram(int n) : _n(n) {}
    void apply(float* logits, int vocab, std::span<const int> sequence, const StepContext& step) const override;

private:
    int _n;
};

class TimestampRules : public LogitsRule {
public:
    TimestampRules(int eot, int no_timestamps, int timestamp_begin, int max_initial_timestamp)
        : _eot(eot), _no_timestamps(no_timestamps), _begin(timestamp_begin), _max_initial(max_initial_timestamp) {}
    void apply(float* logits, int vocab, std::span<const int> sequence, const StepContext& step) const override;

private:
    int _eot, _no_timestamps, _begin, _max_initial;
};

using LogitsRules = std::vector<std::unique_ptr<LogitsRule>>;

} // namespace tessivo::asr
