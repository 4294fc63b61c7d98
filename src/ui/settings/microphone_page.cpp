/*
 * Lets the user pick an input device and record a short clip to check its level. The drop-down
 * shows labels, and a map refilled with it on each refresh turns the chosen label back into a
 * device id for the config. A refresh lists the devices, looks for the saved choice and rewrites
 * the config with what it found. A test saves the choice first, records on its own thread and
 * posts the result to the GUI thread, where the controls are restored and the measured levels
 * shown.
 */
#include "ui/settings/microphone_page.h"

#include "core/named_thread.h"
#include "ui/components/theme.h"
#include "ui/gui_dispatch.h"
#include "ui/settings/settings_window.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <sys/utsname.h>

#include <algorithm>

namespace tessivo::ui::settings {

namespace {

// macOS returns before the release is looked at. Elsewhere an empty `release` is filled from
// uname, and one containing "microsoft" in any letter case gets the WSL hint: "5.15-Microsoft" is
// lowered to "5.15-microsoft" and matches. Otherwise the result is a null string, which leaves the
// help label blank.
QString help_text(Os platform, std::string release) {
    if (platform == Os::macos) {
        return "macOS: If testing fails, open System Settings > Privacy & Security > Microphone, enable Tessivo, "
               "then restart the app.";
    }
    if (release.empty()) {
        utsname info{};
        if (uname(&info) == 0) {
            release = info.release;
        }
    }
    // The unsigned char parameter keeps bytes above 127 valid for std::tolower, which is undefined
    // for negative values other than EOF.
    std::transform(release.begin(), release.end(), release.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (release.find("microsoft") != std::string::npos) {
        return "WSL: If no devices appear, Windows/WSL is not exposing an input device. Run the audio diagnostics "
               "script after fixing host audio.";
    }
    return {};
}

} // namespace

MicrophonePage::MicrophonePage(SettingsWindow& window, QWidget* parent) : SettingsPage(window, parent) {
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(8, 0, 8, 0);
    col->setSpacing(0);
    col->addSpacing(12);
    col->addWidget(heading("Input Device", this));
    col->addSpacing(4 + 8);

    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    // The 1-pixel margins of the inset let this frame's fill show as an outline around the
    // drop-down.
    auto* frame = new Frame({{"fill", theme::border()}}, 8, this);
    _window.register_accent(frame, {{"fill", "BORDER"}});
    auto* inset = new QVBoxLayout(frame);
    inset->setContentsMargins(1, 1, 1, 1);
    _dropdown = new Dropdown({SYSTEM_DEFAULT_MICROPHONE}, SYSTEM_DEFAULT_MICROPHONE,
                             {{"fill", theme::surface()},
                              {"button", theme::accent()},
                              {"button_hover", theme::border()},
                              {"text", theme::text_primary()}},
                             frame);
    _dropdown->command = [this](const QString&) { save_microphone(); };
    _window.register_accent(_dropdown, {{"button", "ACCENT"}, {"button_hover", "BORDER"}});
    inset->addWidget(_dropdown);
    row->addWidget(frame, 1);
    _refresh = outlined_button("Refresh", this, 78);
    connect(_refresh, &QPushButton::clicked, this, [this] { refresh_microphone_devices(true); });
    row->addWidget(_refresh);
    col->addLayout(row);

    _status = note("", this, 360);
    _detail = note("", this, 360);
    // Live while a test listens; afterwards it shows the test's peak.
    _level = new LevelMeter(this);
    _level->setFixedHeight(8);
    for (QWidget* w : std::initializer_list<QWidget*>{_status, _detail, _level}) {
        col->addSpacing(8);
        col->addWidget(w);
    }
    col->addSpacing(12);
    _test = accent_button("Test Microphone", this, 140);
    connect(_test, &QPushButton::clicked, this, &MicrophonePage::test_microphone);
    col->addWidget(_test, 0, Qt::AlignLeft);
    col->addSpacing(8);
    col->addWidget(note(
        "The test records a short local clip only to measure signal level. It is not saved or uploaded.", this, 360));
    col->addSpacing(4);
    _help = note("", this, 360);
    col->addWidget(_help);
    col->addSpacing(8);
    col->addStretch(1);

    // Comes last because it writes to the drop-down and the labels made above. With false it does
    // not trigger a save, though it may still adjust the config in memory.
    refresh_microphone_devices(false);
}

void MicrophonePage::refresh_microphone_devices(bool save) {
    const SettingsServices& services = _window.services();
    Config& cfg = _window.config();
    QStringList choices{SYSTEM_DEFAULT_MICROPHONE};
    _mic_label_to_device_id.clear();
    // The default maps to nullopt, which makes save_microphone clear both the saved id and the
    // saved name.
    _mic_label_to_device_id[SYSTEM_DEFAULT_MICROPHONE] = std::nullopt;
    QString warning;
    try {
        _mic_devices = services.list_input_devices();
    } catch (const std::exception& e) {
        // A failed listing counts as an empty one, so the page still offers the system default and
        // shows the reason.
        _mic_devices.clear();
        warning = QString("Could not read microphone devices: ") + QString::fromUtf8(e.what());
    }
    // Labels run parallel to _mic_devices: labels[i] belongs to _mic_devices[i].
    const std::vector<std::string> labels = audio::device_labels(_mic_devices);
    auto label_of = [&](int id) {
        for (std::size_t i = 0; i < _mic_devices.size(); ++i) {
            if (_mic_devices[i].id == id) {
                return QString::fromStdString(labels[i]);
            }
        }
        return QString(SYSTEM_DEFAULT_MICROPHONE);
    };
    for (std::size_t i = 0; i < _mic_devices.size(); ++i) {
        const QString label = QString::fromStdString(labels[i]);
        choices << label;
        _mic_label_to_device_id[label] = _mic_devices[i].id;
    }
    QString selected = SYSTEM_DEFAULT_MICROPHONE;
    // A saved id or a saved name alone is enough to search. With neither, the default stays
    // selected and no warning is given.
    if (cfg.microphone_device_id || !cfg.microphone_device_name.empty()) {
        std::optional<audio::InputDevice> found;
        try {
            std::optional<int> id;
            if (cfg.microphone_device_id) {
                id = static_cast<int>(*cfg.microphone_device_id);
            }
            found = services.resolve_input_device(id, cfg.microphone_device_name);
        } catch (const std::exception&) {
            // A lookup that throws is handled like a device that was not found.
            found.reset();
        }
        if (found) {
            selected = label_of(found->id);
            // Stores what was resolved: if the saved id was 3 and the device now resolves to 5,
            // the config holds 5 from here on.
            cfg.microphone_device_id = found->id;
            cfg.microphone_device_name = found->name;
        } else {
            // Replaces a listing error noted above. Clearing both fields makes the next refresh
            // skip the search unless a new choice has been saved.
            warning = "Saved microphone was not found. Using the system default microphone.";
            cfg.microphone_device_id.reset();
            cfg.microphone_device_name.clear();
        }
    }
    _dropdown->set_values(choices);
    _dropdown->setCurrentText(selected);
    // Speaks up only when no more specific reason was recorded above.
    if (_mic_devices.empty() && warning.isEmpty()) {
        warning = "No input devices found.";
    }
    _set_microphone_status(warning.isEmpty() ? QString("Choose a microphone, then run a quick test.") : warning);
    _update_labels();
    if (save) {
        save_microphone();
    }
}

void MicrophonePage::save_microphone() {
    Config& cfg = _window.config();
    auto it = _mic_label_to_device_id.find(_dropdown->currentText());
    // A label missing from the map is treated like the system default.
    const std::optional<int> id = it == _mic_label_to_device_id.end() ? std::nullopt : it->second;
    if (id) {
        cfg.microphone_device_id = *id;
        auto device = std::find_if(_mic_devices.begin(), _mic_devices.end(),
                                   [&](const audio::InputDevice& d) { return d.id == *id; });
        cfg.microphone_device_name = device == _mic_devices.end() ? "" : device->name;
    } else {
        cfg.microphone_device_id.reset();
        cfg.microphone_device_name.clear();
    }
    _update_labels();
    _window.trigger_save();
}

// An unset `ok` gives the neutral colour, used for hints and a running test; true and false pick
// the success and failure colours.
void MicrophonePage::_set_microphone_status(const QString& text, std::optional<bool> ok) {
    std::string colour = theme::text_secondary();
    if (ok) {
        colour = *ok ? std::string(theme::STATE_DONE) : std::string("#ef4444");
    }
    _status->setText(text);
    _status->set_colour("text", colour);
    _status->restyle();
}

void MicrophonePage::_update_labels() {
    QString detail = "Selected: " + _dropdown->currentText();
    // The figures appear only after a finished test, with three decimals, so a peak of 0.12345
    // reads 0.123.
    if (_tested) {
        detail += QString("\nLast test: %1 (peak %2, rms %3)")
                      .arg(_last_message)
                      .arg(_last_peak, 0, 'f', 3)
                      .arg(_last_rms, 0, 'f', 3);
    }
    _detail->setText(detail);
    _help->setText(help_text(_window.services().platform, _window.services().os_release));
}

void MicrophonePage::test_microphone() {
    // The guard is checked after the save because saving may destroy this page; its members must
    // not be touched then.
    QPointer<MicrophonePage> self(this);
    save_microphone();
    if (!self) {
        return;
    }
    std::optional<int> id;
    if (_window.config().microphone_device_id) {
        id = static_cast<int>(*_window.config().microphone_device_id);
    }
    _tested = false;
    _last_message.clear();
    _last_peak = _last_rms = 0.0;
    // Stays disabled until finish_test, so the button cannot start a second recording meanwhile.
    _test->setEnabled(false);
    _test->setText("Listening...");
    _level->start();
    _set_microphone_status("Speak now. Testing microphone...");
    // Copied here, as are the id and the meter's sink, so the worker needs nothing from the window
    // while it records.
    auto record = _window.services().record_test_clip;
    start_named_thread("microphone-test", [self, record, id, sink = _level->sink()] {
        audio::MicTestResult result;
        try {
            result = record(id, 2.0, sink);
        } catch (const std::exception& e) {
            // No audio system at all: reported like a failed test.
            result.ok = false;
            result.message = e.what();
        }
        // The guard is tested inside the posted function, on the GUI thread, so a result for a
        // page that has gone is dropped.
        post_to_gui([self, result] {
            if (self) {
                self->finish_test(result);
            }
        });
    });
}

void MicrophonePage::finish_test(const audio::MicTestResult& result) {
    _test->setEnabled(true);
    _test->setText("Test Microphone");
    // Stops the live display before setting the final peak, which then stays on the bar.
    _level->stop();
    _level->set_fraction(LevelMeter::fraction_for_peak(result.peak_level));
    _tested = true;
    _last_message = QString::fromStdString(result.message);
    _last_peak = result.peak_level;
    _last_rms = result.rms_level;
    _set_microphone_status(_last_message, result.ok);
    _update_labels();
}

} // namespace tessivo::ui::settings
