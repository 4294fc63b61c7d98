/*
 * Builds the wizard step where a microphone is picked and tried out. The wizard keeps the device
 * list and the choice; this page shows them and sends a new choice back. A test records on its own
 * thread and posts its outcome to the GUI thread, where it reaches the meter and the status line.
 * The visit number in _test_id ties an outcome to the visit that started it, so enter() has to run
 * each time the step is shown.
 */
#include "ui/wizard/microphone_page.h"

#include "core/named_thread.h"
#include "ui/components/combo_box.h"
#include "ui/components/level_meter.h"
#include "ui/components/theme.h"
#include "ui/gui_dispatch.h"
#include "ui/wizard/first_run_wizard.h"
#include "ui/wizard/wizard_style.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace tessivo::ui::wizard {

using theme::qstr;

MicrophonePage::MicrophonePage(FirstRunWizard& wizard, QWidget* parent) : WizardPage(wizard, parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* heading = label(this, "Microphone", theme::font_label_bold(), theme::text_primary());
    heading->setContentsMargins(0, 8, 0, 4);
    column->addWidget(heading);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 10);
    row->setSpacing(8);
    _combo = new ComboBox(this);
    _combo->setFont(theme::font_small());
    _combo->setMinimumContentsLength(10);
    // Sizes the box by the ten-character minimum instead of the longest device name, so a long
    // name cannot widen the window; the stretch factor below gives it the rest of the row.
    _combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    _combo->setStyleSheet(QString("QComboBox { background: %1; color: %2; border: 1px solid %3; padding: 4px 6px;"
                                  " border-radius: 6px; }"
                                  "QComboBox::drop-down { background: %4; width: 20px; border-top-right-radius: 6px;"
                                  " border-bottom-right-radius: 6px; }"
                                  "%5"
                                  "QComboBox QAbstractItemView { background: %1; color: %2;"
                                  " selection-background-color: %4; selection-color: #ffffff; }")
                              .arg(qstr(theme::surface()), qstr(theme::text_primary()), qstr(theme::border()),
                                   qstr(theme::accent()), ComboBox::NO_STYLE_ARROW));
    // The label text itself identifies the choice, so the items must carry exactly the texts of
    // label_map().
    connect(_combo, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { _wizard.select_mic_label(text.toStdString()); });
    row->addWidget(_combo, 1);
    _refresh = button(this, "Refresh", theme::font_small(),
                      button_style(theme::surface(), theme::border(), theme::text_primary(), theme::border()), 80);
    connect(_refresh, &QPushButton::clicked, this, [this] { refresh_clicked(); });
    row->addWidget(_refresh);
    column->addLayout(row);

    _status = label(this, "Speak normally during the test. Audio is not saved.", theme::font_small(),
                    theme::text_secondary());
    _status->setWordWrap(true);
    _status->setMaximumWidth(TEXT_WIDTH);
    _status->setContentsMargins(0, 0, 0, 8);
    column->addWidget(_status);

    _level = new LevelMeter(this);
    column->addWidget(_level);
    column->addSpacing(10);

    _test = button(this, "Test Microphone", theme::font_small(),
                   button_style(theme::accent(), theme::border(), "#ffffff"), 140);
    connect(_test, &QPushButton::clicked, this, [this] { test_microphone(); });
    column->addWidget(_test, 0, Qt::AlignLeft);
    column->addStretch(1);
}

QString MicrophonePage::subtitle() const {
    return "Choose a microphone and run a quick local test.";
}

// Raising the number makes the outcome of a test from an earlier visit stale. That outcome is
// dropped before it can restore the button, so the button is reset here.
void MicrophonePage::enter() {
    ++_test_id;
    _level->stop();
    _level->set_fraction(0.0);
    _test->setEnabled(true);
    _test->setText("Test Microphone");
    _wizard.refresh_microphones();
    _fill_combo();
}

void MicrophonePage::_fill_combo() {
    // Clearing and refilling change the current text, first to nothing and then to the first item.
    // Unblocked, each change would reach select_mic_label() and overwrite the choice that the last
    // line of this method restores.
    const QSignalBlocker block(_combo);
    _combo->clear();
    for (const auto& [text, id] : _wizard.label_map()) {
        _combo->addItem(QString::fromStdString(text));
    }
    _combo->setCurrentText(QString::fromStdString(_wizard.selected_mic_label()));
}

// A test already running is not affected: it keeps the device it started with, and _test_id stays
// the same, so its result is still shown.
void MicrophonePage::refresh_clicked() {
    _wizard.refresh_microphones();
    _fill_combo();
    set_colored(_status, "Microphone list refreshed.", theme::text_secondary());
}

void MicrophonePage::test_microphone() {
    const auto device = _wizard.selected_device_id();
    // Disabled until the result arrives or the step is entered again, which keeps a second click
    // from starting a parallel recording.
    _test->setEnabled(false);
    _test->setText("Listening...");
    _level->start();
    set_colored(_status, "Speak now. Testing microphone...", theme::text_secondary());
    // The thread works on copies of the function, the device and the meter's sink, so it never
    // reaches into the page or the wizard, either of which may be gone before the clip ends.
    auto record = _wizard.services().record_test_clip;
    QPointer<MicrophonePage> self(this);
    // If a test starts as visit 3 and the user leaves and returns, _test_id is 4 when the result
    // tagged 3 arrives, and the numbers no longer match.
    const int id = _test_id;
    // The recording thread only stores each block's peak; the meter reads it on the GUI thread.
    start_named_thread("first-run-microphone-test", [record, device, self, id, sink = _level->sink()] {
        audio::MicTestResult result;
        try {
            result = record(device, 2.0, sink);
        } catch (const std::exception& e) {
            // No audio system at all: the test still ends, with the reason shown.
            result.ok = false;
            result.message = e.what();
        }
        // The guarded pointer is tested inside the posted call, on the thread that owns the page,
        // so the page cannot vanish between the test and the use.
        post_to_gui([self, result, id] {
            if (self) {
                self->_on_test_result(result, id);
            }
        });
    });
}

void MicrophonePage::_on_test_result(const audio::MicTestResult& result, int test_id) {
    // Both tests are needed: leaving the step does not change _test_id, only entering it does, so
    // the step number catches a user who left and has not come back.
    if (test_id != _test_id || _wizard.step() != 1) {
        _level->stop();
        return; // the step was left meanwhile
    }
    _test->setEnabled(true);
    _test->setText("Test Microphone");
    _level->stop();
    _level->set_fraction(LevelMeter::fraction_for_peak(result.peak_level));
    set_colored(_status, QString::fromStdString(result.message), result.ok ? COLOR_OK : COLOR_FAIL);
}

} // namespace tessivo::ui::wizard
