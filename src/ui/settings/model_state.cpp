/*
 * Turns settings values into the texts, codes and state names the tabs show, and shown language
 * names back into codes. The two language functions walk the same table in opposite directions,
 * and the others work from their arguments alone. Nothing here keeps state, so the functions can
 * be called in any order.
 */
#include "ui/settings/model_state.h"

#include <algorithm>
#include <cmath>

namespace tessivo::ui::settings {

std::string language_name(const std::optional<std::string>& code) {
    for (const auto& language : LANGUAGES) {
        // Both codes must be set before they are compared, so the Auto-detect row never matches
        // here; its name comes from the fallback below the loop.
        if (code && language.code && *language.code == *code) {
            return std::string(language.name);
        }
    }
    return "Auto-detect";
}

std::optional<std::string> language_code(std::string_view name) {
    for (const auto& language : LANGUAGES) {
        if (language.name == name) {
            return language.code ? std::optional<std::string>(std::string(*language.code)) : std::nullopt;
        }
    }
    return "en";
}

std::string model_row_info(const ModelRow& row) {
    // One space around the dots: with the English-only rows the list scrolls, and
    // the scroll bar leaves no room for the wider spacing.
    return std::string(row.size) + " · " + std::string(row.speed) + " · " + std::string(row.quality);
}

std::string model_row_status(bool installed) {
    return installed ? "installed" : "not_downloaded";
}

bool gpu_accel_ui_supported(bool frozen, Os platform) {
    return frozen && (platform == Os::windows || platform == Os::linux_os);
}

std::string gpu_accel_status(bool, bool installed) {
    return installed ? "ready" : "not_downloaded";
}

GpuProgress gpu_progress(std::int64_t received, std::int64_t expected) {
    // An expected size of 0 or less counts as no progress instead of being divided by. With
    // 524288000 of 1048576000 bytes the fraction is 0.5 and the label reads 500 MB / 1000 MB
    // (50%).
    const double fraction = expected > 0 ? static_cast<double>(received) / static_cast<double>(expected) : 0.0;
    // Nearest whole number, ties to the even one.
    auto whole = [](double v) { return static_cast<long long>(std::nearbyint(v)); };
    GpuProgress out;
    out.bar = std::min(fraction, 1.0);
    out.label = "Downloading… " + std::to_string(whole(static_cast<double>(received) / 1048576.0)) + " MB / " +
                std::to_string(whole(static_cast<double>(expected) / 1048576.0)) + " MB (" +
                std::to_string(whole(fraction * 100.0)) + "%)";
    return out;
}

} // namespace tessivo::ui::settings
