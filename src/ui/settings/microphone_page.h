/*
 * Declares the settings tab that stores the chosen input device and runs a level test on it. The
 * device list and the label map are refilled together and must stay in step, because saving goes
 * from label to id and then from id to name. The last-test fields keep the latest result until the
 * next test clears them.
 */
#pragma once

#include "core/audio/input_devices.h"
#include "ui/components/level_meter.h"
#include "ui/settings/controls.h"
#include "ui/settings/settings_page.h"

#include <map>
#include <optional>
#include <vector>

namespace tessivo::ui::settings {

// Serves both as the first drop-down entry and as the map key that carries no device id.
inline constexpr const char* SYSTEM_DEFAULT_MICROPHONE = "System default microphone";

// The Microphone tab: the input device (found again by name when its number
// changed, the system default when it is gone) and a short test recording.
class MicrophonePage : public SettingsPage {
    Q_OBJECT
public:
    MicrophonePage(SettingsWindow& window, QWidget* parent);

    void refresh_microphone_devices(bool save);
    void save_microphone();
    void test_microphone();
    void finish_test(const audio::MicTestResult& result);

    Dropdown* device_dropdown() const { return _dropdown; }
    Button* refresh_button() const { return _refresh; }
    Button* test_button() const { return _test; }
    Label* status_label() const { return _status; }
    Label* detail_label() const { return _detail; }
    Label* help_label() const { return _help; }
    LevelMeter* level_bar() const { return _level; }

private:
    void _set_microphone_status(const QString& text, std::optional<bool> ok = std::nullopt);
    void _update_labels();

    std::vector<audio::InputDevice> _mic_devices;
    std::map<QString, std::optional<int>> _mic_label_to_device_id;
    QString _last_message;
    double _last_peak = 0.0;
    double _last_rms = 0.0;
    // False until a test finishes and again while one runs; the figures above are shown only when
    // it is true.
    bool _tested = false;

    Dropdown* _dropdown = nullptr;
    Button* _refresh = nullptr;
    Label* _status = nullptr;
    Label* _detail = nullptr;
    LevelMeter* _level = nullptr;
    Button* _test = nullptr;
    Label* _help = nullptr;
};

} // namespace tessivo::ui::settings
