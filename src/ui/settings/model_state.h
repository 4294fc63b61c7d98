#pragma once

#include "core/os.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The tables and pure state rules behind the Model and Cleanup tabs.
namespace tessivo::ui::settings {

struct ModelRow {
    std::string_view name, size, speed, quality;
    bool english_only = false; // the English-only family (Systran/faster-whisper-<size>.en)
};

inline constexpr std::array<ModelRow, 9> MODELS{{
    {"tiny", "75 MB", "Fastest", "Good"},
    {"base", "145 MB", "Fast", "Better"},
    {"small", "466 MB", "Medium", "Great"},
    {"medium", "1.5 GB", "Slow", "Best"},
    {"large-v3", "3.1 GB", "Slowest", "Top"},
    {"tiny.en", "75 MB", "Fastest", "Good", true},
    {"base.en", "145 MB", "Fast", "Better", true},
    {"small.en", "466 MB", "Medium", "Great", true},
    {"medium.en", "1.5 GB", "Slow", "Best", true},
}};

// The info column of a model row: "145 MB · Fast · Better" (the
// English-only family is listed under its own caption).
std::string model_row_info(const ModelRow& row);

struct Language {
    std::optional<std::string_view> code; // nothing: detect the language
    std::string_view name;
};

inline constexpr std::array<Language, 8> LANGUAGES{{
    {"en", "English"},
    {"es", "Spanish"},
    {"fr", "French"},
    {"de", "German"},
    {"ja", "Japanese"},
    {"ko", "Korean"},
    {"zh", "Chinese"},
    {std::nullopt, "Auto-detect"},
}};

// The name shown for a configured language code ("Auto-detect" for none or an unknown one).
std::string language_name(const std::optional<std::string>& code);
// The code of a shown name: nothing for "Auto-detect", "en" for a name not in the table.
std::optional<std::string> language_code(std::string_view name);

// "installed" or "not_downloaded".
std::string model_row_status(bool installed);
// Whether the GPU section is offered: packaged builds on Windows and Linux.
bool gpu_accel_ui_supported(bool frozen, Os platform);
// "ready" when the runtime is installed, else "not_downloaded".
std::string gpu_accel_status(bool gpu_accel_enabled, bool installed);

struct GpuProgress {
    double bar = 0.0;  // 0..1
    std::string label; // "Downloading… 500 MB / 1000 MB (50%)"
};
GpuProgress gpu_progress(std::int64_t received, std::int64_t expected);

} // namespace tessivo::ui::settings
