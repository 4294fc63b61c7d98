#pragma once

#include "core/audio/input_devices.h"
#include "ui/wizard/wizard_page.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace tessivo::ui {
class LevelMeter;
}

namespace tessivo::ui::wizard {

// Step 1: the microphone drop-down, "Refresh" and a two-second local test.
class MicrophonePage : public WizardPage {
    Q_OBJECT
public:
    MicrophonePage(FirstRunWizard& wizard, QWidget* parent);
    QString subtitle() const override;
    // Lists the devices again and shows them.
    void enter() override;

    void refresh_clicked();
    void test_microphone();

    QComboBox* combo() const { return _combo; }
    QPushButton* refresh_button() const { return _refresh; }
    QPushButton* test_button() const { return _test; }
    QLabel* status() const { return _status; }
    LevelMeter* level() const { return _level; }

private:
    void _fill_combo();
    void _on_test_result(const audio::MicTestResult& result, int test_id);

    QComboBox* _combo = nullptr;
    QPushButton* _refresh = nullptr;
    QPushButton* _test = nullptr;
    QLabel* _status = nullptr;
    LevelMeter* _level = nullptr; // live while the test listens, then the test's peak
    int _test_id = 0;             // a result of an earlier visit of the step is dropped
};

} // namespace tessivo::ui::wizard
