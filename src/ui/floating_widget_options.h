#pragma once

#include "core/config.h"
#include "core/dictionary.h"
#include "core/stats.h"
#include "ui/components/waveform_model.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tessivo::ui {

// Everything the controller hands the floating widget, by name.
struct FloatingWidgetOptions {
    std::pair<int, int> position{50, 50};
    double opacity = 0.92;
    std::function<void()> on_quit;
    std::function<void(const std::string&)> on_inject;
    std::function<void(ThemeMode)> on_theme_change;
    AmplitudePoll amplitude_queue;
    std::string hotkey;
    bool demo_mode = false;
    std::shared_ptr<SharedConfig> config;
    std::shared_ptr<SharedDictionary> corrections;
    std::shared_ptr<SharedStats> stats;
    std::function<void(const Config&, const Dictionary&)> on_config_save;
    std::function<void(const std::string&, const std::string&)> on_add_correction;
    std::function<void()> on_toggle;
    std::function<void(const std::string&)> on_update_dismiss;
    // Whether the platform can register a hotkey in a mode ("" or why not);
    // the settings' key capture refuses what it cannot.
    std::function<std::string(const std::string& hotkey, HotkeyMode mode)> check_hotkey;
    // What the General tab says about the running hotkey (SettingsServices::hotkey_notice).
    std::function<std::string()> hotkey_notice;
    // Seams: where history.json lives (default: the data directory) and how an
    // address is opened (default: the desktop's web browser).
    std::filesystem::path history_file;
    std::function<void(const std::string&)> open_url;
};

} // namespace tessivo::ui
