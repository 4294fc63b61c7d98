/*
 * Lays out the last setup page and keeps its texts in step with the wizard and the dictation
 * pipeline. The constructor leaves the changing labels empty; enter fills them from the wizard's
 * current choices whenever the page is rendered. After that, show_state turns pipeline states into
 * one status line, and show_transcript puts the recognised words in the box and reports success on
 * that same line. Whichever of the two writes last decides what the status says.
 */
#include "ui/wizard/finish_page.h"

#include "ui/components/theme.h"
#include "ui/hotkey_text.h"
#include "ui/wizard/first_run_wizard.h"
#include "ui/wizard/wizard_style.h"

#include <QFrame>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace tessivo::ui::wizard {

using theme::qstr;

FinishPage::FinishPage(FirstRunWizard& wizard, QWidget* parent) : WizardPage(wizard, parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* heading = label(this, "Ready to dictate", theme::font(16, true), theme::text_primary(), Qt::AlignHCenter);
    heading->setContentsMargins(0, 16, 0, 8);
    column->addWidget(heading);
    _summary = label(this, "", theme::font_small(), theme::text_secondary(), Qt::AlignHCenter);
    _summary->setWordWrap(true);
    column->addWidget(_summary);
    column->addSpacing(18);

    auto* panel = new QFrame(this);
    panel->setObjectName("tryPanel");
    // QLabel is itself a QFrame, so the rule names this panel; a bare QFrame selector would also
    // give each label inside it the background and rounded corners.
    panel->setStyleSheet(
        QString("QFrame#tryPanel { background: %1; border-radius: 10px; }").arg(qstr(theme::surface())));
    auto* inside = new QVBoxLayout(panel);
    inside->setContentsMargins(16, 14, 16, 14);
    inside->setSpacing(4);
    inside->addWidget(label(panel, "Try it now", theme::font_label_bold(), theme::text_primary()));
    _instruction = label(panel, "", theme::font_label_bold(), theme::accent());
    _instruction->setWordWrap(true);
    inside->addWidget(_instruction);
    _ending = label(panel, "", theme::font_small(), theme::text_secondary());
    _ending->setWordWrap(true);
    inside->addWidget(_ending);
    inside->addSpacing(6);
    _words = new QPlainTextEdit(panel);
    // Read-only keeps typed keys from changing the text although enter gives this box the focus.
    _words->setReadOnly(true);
    _words->setFixedHeight(74);
    _words->setFont(theme::font_label());
    _words->setPlaceholderText("Your words appear here.");
    _words->setStyleSheet(QString("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3;"
                                  " border-radius: 6px; padding: 4px; }")
                              .arg(qstr(theme::bg()), qstr(theme::text_primary()), qstr(theme::border())));
    inside->addWidget(_words);
    _status = label(panel, "", theme::font_small(), theme::text_secondary());
    _status->setWordWrap(true);
    inside->addWidget(_status);
    column->addWidget(panel);
    column->addSpacing(10);
    auto* later = label(this, "The card shows the hotkey until your first dictation. Click Finish when you are done.",
                        theme::font_small(), theme::text_secondary(), Qt::AlignHCenter);
    later->setWordWrap(true);
    column->addWidget(later);
    column->addStretch(1);
}

QString FinishPage::subtitle() const {
    return "Setup is ready.";
}

// Reads everything anew, because the user may have gone back and changed the model or microphone.
// It clears the status but leaves earlier words in the box.
void FinishPage::enter() {
    const FirstRunResult result = _wizard.current_result();
    const std::string shown = _wizard.selected_device_shown_name();
    // The shown name is empty both for the default microphone and for a chosen one that is not in
    // the device list; both read as the default label.
    const std::string mic = shown.empty() ? std::string(FirstRunWizard::DEFAULT_MIC_LABEL) : shown;
    _summary->setText(
        QString::fromStdString("Model: " + _wizard.model_display_name(result.model_size) + "\nMicrophone: " + mic));
    const auto& services = _wizard.services();
    _instruction->setText(QString::fromStdString(dictate_instruction(services.hotkey, services.mode)));
    _ending->setText(QString::fromStdString(dictate_ending(services.mode)));
    set_colored(_status, "", theme::text_secondary());
    _words->setFocus(Qt::OtherFocusReason); // typed keys land here, never on a button
}

// Does not touch the words box. A state that brings no news leaves the previous status standing.
void FinishPage::show_state(State state, const std::string& sub_text) {
    switch (state) {
    case State::recording:
        set_colored(_status, "Listening… " + QString::fromStdString(dictate_ending(_wizard.services().mode)),
                    theme::text_secondary());
        break;
    case State::transcribing:
    case State::cleaning:
        // Both working states share this line: the pipeline's own text when it sends one,
        // otherwise a general one.
        set_colored(_status, sub_text.empty() ? QString("Recognising…") : QString::fromStdString(sub_text),
                    theme::text_secondary());
        break;
    case State::done:
        // Writes nothing, so the success line from show_transcript stays whether it comes before
        // or after this state.
        break;
    case State::failure:
        set_colored(_status, QString::fromStdString(sub_text), COLOR_FAIL);
        break;
    case State::idle:
        // Idle without a text must not wipe the result of the last dictation. With a text it
        // explains why nothing was recognised.
        if (!sub_text.empty()) {
            QString text = QString::fromStdString(sub_text);
            // Adds the hint only when it is not there yet in either case: "No speech" becomes "No
            // speech — try again.", while "Try again later" stays as it is.
            if (!text.contains("try again", Qt::CaseInsensitive)) {
                text += " — try again.";
            }
            set_colored(_status, text, theme::text_secondary());
        }
        break;
    }
}

// Replaces the box's content, so only the latest dictation is visible.
void FinishPage::show_transcript(const std::string& text) {
    _words->setPlainText(QString::fromStdString(text));
    set_colored(_status, "That is what Tessivo heard. It types it wherever your cursor is.", COLOR_OK);
}

} // namespace tessivo::ui::wizard
