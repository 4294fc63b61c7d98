#pragma once

#include <filesystem>

namespace tessivo::test {

// The random-weight model written for these tests (CTranslate2 layout: config.json,
// model.bin, vocabulary.txt, tokenizer.json). Found through TESSIVO_TEST_MODELS.
std::filesystem::path model_dir();

} // namespace tessivo::test
