#pragma once

#include "ui/settings/controls.h"

#include <QDialog>

class QPlainTextEdit;

namespace tessivo::ui::settings {

class SettingsWindow;

// The editor of the cleanup and translation prompts: one text box each with
// "Reset to default", and Save, which refuses a prompt the service could not
// use. Saving writes the window's working copy and saves it. GUI thread
// only; deletes itself when closed.
class PromptsDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int WIDTH = 400;
    static constexpr int HEIGHT = 560;
    PromptsDialog(SettingsWindow& window, QWidget* parent);

    QPlainTextEdit* cleanup_edit() const { return _cleanup; }
    QPlainTextEdit* translation_edit() const { return _translation; }
    Button* reset_cleanup_button() const { return _reset_cleanup; }
    Button* reset_translation_button() const { return _reset_translation; }
    Button* save_button() const { return _save; }
    Label* problem_label() const { return _problem; }

    // The prompts as stored: "" where the text is the built-in prompt.
    void save();

private:
    SettingsWindow& _window;
    QPlainTextEdit* _cleanup = nullptr;
    QPlainTextEdit* _translation = nullptr;
    Button* _reset_cleanup = nullptr;
    Button* _reset_translation = nullptr;
    Button* _save = nullptr;
    Button* _cancel = nullptr;
    Label* _problem = nullptr;
};

} // namespace tessivo::ui::settings
