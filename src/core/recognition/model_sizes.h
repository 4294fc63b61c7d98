#pragma once

#include <string_view>

namespace tessivo {

// One model a user can choose: its size name (hub repository
// Systran/faster-whisper-<name>) and whether it knows English only.
struct ModelSizeInfo {
    std::string_view name;
    bool english_only;
};

// Every model offered, multilingual sizes first, each family smallest first.
inline constexpr ModelSizeInfo MODEL_SIZE_LIST[] = {
    {"tiny", false},   {"base", false},   {"small", false},   {"medium", false},   {"large-v3", false},
    {"tiny.en", true}, {"base.en", true}, {"small.en", true}, {"medium.en", true},
};

// The multilingual sizes, smallest first.
inline constexpr const char* MODEL_SIZES[] = {"tiny", "base", "small", "medium", "large-v3"};
// The English-only sizes, smallest first. (A model folder in place of a size: model_folder.h.)
inline constexpr const char* ENGLISH_ONLY_MODEL_SIZES[] = {"tiny.en", "base.en", "small.en", "medium.en"};

// Whether `size` is one of the English-only sizes (name ending in ".en").
bool is_english_only_size(std::string_view size);

} // namespace tessivo
