#pragma once

#include "core/audio/input_devices.h"
#include "core/choices.h"
#include "core/net/cuda_installer.h"
#include "core/net/updater.h"
#include "core/recognition/model_hub.h"

#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace tessivo::ui::settings {

// Everything the settings window reaches outside itself: the audio system,
// the model cache and hub, the GPU runtime, the network peers, the files and
// the dialogs. The defaults are the real ones; tests replace single members.
struct SettingsServices {
    // Microphone (called on the GUI thread, the clip on the "microphone-test" thread).
    std::function<std::vector<audio::InputDevice>()> list_input_devices;
    std::function<std::optional<audio::InputDevice>(std::optional<int>, const std::string&)> resolve_input_device;
    // The clip's last argument receives each block's peak while it records.
    std::function<audio::MicTestResult(std::optional<int>, double, const std::function<void(float)>&)> record_test_clip;
    std::string os_release; // the kernel's release text (WSL detection); empty: read it

    // Models: whether a size is in the cache, and fetching it (on a worker
    // thread; throws on failure, DownloadCancelled when `cancelled` said so).
    std::function<bool(const std::string&)> model_is_cached;
    std::function<void(const std::string&, const recognition::DownloadProgress& progress,
                       const recognition::CancelCheck& cancelled)>
        download_model;
    // A model folder chosen by the user (nothing when cancelled).
    std::function<std::optional<std::filesystem::path>(QWidget*, const QString& title)> choose_folder;
    // The model installed for offline use, offered as a row (default: offline_model_folder()).
    std::optional<std::filesystem::path> offline_model_dir;

    // The GPU section: shown for packaged builds on Windows and Linux only.
    bool packaged = false;
    Os platform = CURRENT_OS;
    cuda_installer::InstallerOptions installer;
    std::function<std::optional<std::string>()> probe_gpu_name;

    // Whether the platform can register a hotkey in a mode: "" when it can,
    // otherwise why not. Empty function: every hotkey is taken as it is.
    std::function<std::string(const std::string& hotkey, HotkeyMode mode)> check_hotkey;
    // What the user should know about the running hotkey ("" when it simply
    // works): the desktop refused or changed it, or it reaches only some
    // applications and how to bind the control commands instead. Asked on the
    // GUI thread while the General tab is shown. Empty function: nothing.
    std::function<std::string()> hotkey_notice;

    // Starting at login: whether this system can, whether it does, and
    // switching it (throws with a message on failure). Unsupported: no switch.
    bool autostart_supported = false;
    std::function<bool()> autostart_enabled;
    std::function<void(bool)> set_autostart;

    // Peers.
    std::function<std::optional<updater::UpdateInfo>()> check_for_update;
    std::function<void(const std::string&)> open_url;

    // Files.
    std::filesystem::path history_file;                 // empty: history.json in the data directory
    std::vector<std::filesystem::path> asset_dirs;      // where the icon is looked for, in order
    std::function<std::chrono::year_month_day()> today; // the local calendar date

    // Dialogs, parented to the settings window.
    std::function<bool(QWidget*, const QString& title, const QString& question)> ask_yes_no;
    // kind: "info", "warning" or "error".
    std::function<void(QWidget*, const QString& kind, const QString& title, const QString& text)> message;
    std::function<std::optional<std::filesystem::path>(QWidget*, const QString& title)> open_file;
    std::function<std::optional<std::filesystem::path>(QWidget*, const QString& title, const QString& extension)>
        save_file;

    // The real services.
    static SettingsServices defaults();
};

} // namespace tessivo::ui::settings
