#pragma once
// Reads the small files of a model directory: config.json, vocabulary.json / vocabulary.txt,
// tokenizer.json (BPE merges) and preprocessor_config.json. Used once by the loader.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessivo::asr {

struct ModelConfig {
    std::vector<int> suppress_ids;
    std::vector<int> suppress_ids_begin;
    std::vector<int> lang_ids;
    bool has_config = false;
    std::optional<int> feature_size; // preprocessor_config.json
};

ModelConfig read_model_config(const std::filesystem::path& dir);
// vocabulary.json first, else vocabulary.txt (empty lines are tokens).
std::vector<std::string> read_vocabulary(const std::filesystem::path& dir);
// BPE merges "a b" in rank order from tokenizer.json; empty when the file is absent.
// When a vocabulary is given, tokenizer.json's own token table ('model.vocab')
// must agree with it id for id, else AsrError: a tokenizer of another model
// would encode prompts into the wrong tokens.
std::vector<std::string> read_merges(const std::filesystem::path& dir,
                                     const std::vector<std::string>* vocabulary = nullptr);

} // namespace tessivo::asr
