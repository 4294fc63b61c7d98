#pragma once
// Search strategies over the decoder: greedy / sampling and beam search (beams run as one batch).
// They own nothing: the caller passes the decoder, a state primed with the prompt, and the rules.

#include <vector>

#include "asr/decoding/logits_rules.h"
#include "asr/layers/decoder.h"
#include "asr/whisper_runtime.h"

namespace tessivo::asr {

struct SearchSetup {
    const Decoder* decoder = nullptr;
    DecoderState* state = nullptr; // batch 1, prompt already in the cache
    int start_token = 0;
    std::vector<int> prefix; // forced tokens after the start token
    int max_steps = 0;
    const LogitsRules* rules = nullptr;
    int eot = 0;
    int no_speech_id = -1;
    bool no_speech_at_step0 = false; // capture the no-speech probability from the first step's raw logits
    RunContext ctx;
    StageTimings* timings = nullptr;
};

GenerationResult greedy_search(const SearchSetup& setup, const GenerateOptions& options);
GenerationResult beam_search(const SearchSetup& setup, const GenerateOptions& options);

// softmax(raw)[id] computed stably.
float probability_of(const float* logits, int vocab, int id);

} // namespace tessivo::asr
