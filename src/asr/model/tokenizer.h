#pragma once
// Whisper vocabulary: token strings, special-token ids (looked up by string), language table,
// byte-level decoding to UTF-8 and BPE encoding from tokenizer.json. Immutable after construction,
// safe to use from any thread; owned by the loaded model.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessivo::asr {

// Vocabulary and Whisper special tokens, looked up by their strings.
class Tokenizer {
public:
    int sot() const { return _sot; }
    int eot() const { return _eot; }
    int transcribe() const { return _transcribe; }
    int translate() const { return _translate; }
    int sot_lm() const { return _sot_lm; }
    int sot_prev() const { return _sot_prev; }
    int no_speech() const { return _no_speech; }
    int no_timestamps() const { return _no_timestamps; }
    int timestamp_begin() const { return _no_timestamps + 1; }
    int timestamp_end() const { return size() - 1; }
    bool is_timestamp(int id) const { return id >= timestamp_begin() && id < size(); }
    int size() const { return static_cast<int>(_tokens.size()); }

    // Language codes in token order ("en", "zh", ...); language token id = sot() + 1 + index.
    const std::vector<std::string>& language_codes() const { return _language_codes; }
    std::optional<int> language_token(std::string_view code) const;
    // "en" for "<|en|>", nullopt for a non-language id.
    std::optional<std::string> language_code(int id) const;

    const std::string& token(int id) const; // the stored token string, e.g. "Ġthe" or "<|en|>"
    std::optional<int> token_to_id(std::string_view token) const;

    // UTF-8 text of the regular tokens among `ids` (ids >= eot are skipped); byte-level decoding over
    // the whole sequence, so a character split across tokens is joined; invalid bytes become U+FFFD.
    std::string decode(std::span<const int> ids) const;

    // Byte-level BPE encoding (needs tokenizer.json in the model directory; AsrError otherwise).
    std::vector<int> encode(std::string_view text) const;
    bool can_encode() const { return !_merge_rank.empty(); }
    // Non-speech symbol tokens (music notes, brackets, ...): what a transcription procedure adds to the
    // suppressed tokens for suppress_tokens = [-1], besides the task and special tokens.
    std::vector<int> non_speech_tokens() const;

    // tokens: the vocabulary by id; merges: BPE merges "a b" in rank order (may be empty).
    // Throws AsrError when a required special token is missing.
    Tokenizer(std::vector<std::string> tokens, std::vector<std::string> merges);
    Tokenizer() = default;

private:
    std::vector<std::string> _tokens;
    std::unordered_map<std::string, int> _index;      // first id of each string
    std::unordered_map<std::string, int> _merge_rank; // "a b" -> rank
    std::vector<std::string> _language_codes;
    int _sot = -1, _eot = -1, _transcribe = -1, _translate = -1, _sot_lm = -1, _sot_prev = -1;
    int _no_speech = -1, _no_timestamps = -1;
};

} // namespace tessivo::asr
