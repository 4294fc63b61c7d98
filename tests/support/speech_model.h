#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessivo::test {

// The trained tiny.en model folder of the real-speech tests
// (TESSIVO_SPEECH_MODEL_DIR, installed by scripts/speech-env/install), or
// empty when it is not installed.
inline std::filesystem::path speech_model_dir() {
    const char* dir = std::getenv("TESSIVO_SPEECH_MODEL_DIR");
    if (dir == nullptr || !std::filesystem::is_regular_file(std::filesystem::path(dir) / "model.bin")) {
        return {};
    }
    return dir;
}

inline bool skip_real_speech() {
    const char* skip = std::getenv("TESSIVO_SKIP_REAL_SPEECH");
    return skip != nullptr && std::string(skip) == "1";
}

inline std::string speech_model_missing() {
    const char* dir = std::getenv("TESSIVO_SPEECH_MODEL_DIR");
    return std::string("the trained tiny.en model is not installed (TESSIVO_SPEECH_MODEL_DIR=") + (dir ? dir : "") +
           "): run `bash scripts/speech-env/install` (or scripts/install-deps); TESSIVO_SKIP_REAL_SPEECH=1 skips";
}

} // namespace tessivo::test

// In a test body: `dir` becomes the trained model's folder; without it the
// test fails saying how to install it, or skips when TESSIVO_SKIP_REAL_SPEECH=1.
// `dir` is the name the macro declares, so it cannot be in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TESSIVO_REQUIRE_SPEECH_MODEL(dir)                                                                              \
    const std::filesystem::path dir = ::tessivo::test::speech_model_dir();                                             \
    if (dir.empty()) {                                                                                                 \
        if (::tessivo::test::skip_real_speech()) {                                                                     \
            GTEST_SKIP() << ::tessivo::test::speech_model_missing();                                                   \
        }                                                                                                              \
        FAIL() << ::tessivo::test::speech_model_missing();                                                             \
    }
// NOLINTEND(bugprone-macro-parentheses)
