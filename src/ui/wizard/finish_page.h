#pragma once

#include "core/pipeline/state.h"
#include "ui/wizard/wizard_page.h"

#include <string>

class QLabel;
class QPlainTextEdit;

namespace tessivo::ui::wizard {

// Step 3: the choices, the hotkey and a first dictation right here: the
// recognised words appear in the box.
class FinishPage : public WizardPage {
    Q_OBJECT
public:
    FinishPage(FirstRunWizard& wizard, QWidget* parent);
    QString subtitle() const override;
    void enter() override;

    void show_state(State state, const std::string& sub_text);
    void show_transcript(const std::string& text);

    QLabel* summary() const { return _summary; }
    QLabel* instruction() const { return _instruction; }
    QLabel* status() const { return _status; }
    QPlainTextEdit* words() const { return _words; }

private:
    QLabel* _summary = nullptr;
    QLabel* _instruction = nullptr;
    QLabel* _ending = nullptr;
    QLabel* _status = nullptr;
    QPlainTextEdit* _words = nullptr;
};

} // namespace tessivo::ui::wizard
