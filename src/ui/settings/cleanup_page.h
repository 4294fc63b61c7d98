#pragma once

#include "ui/settings/controls.h"
#include "ui/settings/prompts_dialog.h"
#include "ui/settings/settings_page.h"

#include <QPointer>

#include <string>
#include <vector>

class QComboBox;
class QSpinBox;

namespace tessivo::ui::settings {

// The "AI Cleanup & Translate" tab: cleanup switch, the provider with its
// address, model and key (tested against the provider's model list, which
// also fills the model choices), the local server's time-out, the prompts and
// the translation target.
class CleanupPage : public SettingsPage {
    Q_OBJECT
public:
    CleanupPage(SettingsWindow& window, QWidget* parent);

    void save_cleanup();
    // Tests the key (or, for a server without one, the connection) against
    // the provider's model list.
    void test_groq_key();
    // Asks the provider for its models in the background; the model choices
    // follow when it answers.
    void fetch_models();
    void open_prompts();

    Switch* cleanup_switch() const { return _cleanup; }
    Dropdown* provider_dropdown() const { return _provider; }
    QComboBox* address_box() const { return _address; }
    QComboBox* model_box() const { return _model; }
    Label* key_heading() const { return _key_heading; }
    Entry* key_entry() const { return _key; }
    Button* test_button() const { return _test; }
    Label* hint_label() const { return _hint; }
    QWidget* timeout_row() const { return _timeout_row; }
    QSpinBox* timeout_box() const { return _timeout; }
    Button* prompts_button() const { return _prompts; }
    PromptsDialog* prompts_dialog() const { return _prompts_dialog; }
    Dropdown* target_dropdown() const { return _target; }
    Label* uses_note() const { return _uses; }

private:
    void _show_provider();
    void _provider_chosen(const QString& label);
    void _models_arrived(const std::vector<std::string>& models);

    Switch* _cleanup = nullptr;
    Dropdown* _provider = nullptr;
    QComboBox* _address = nullptr;
    QComboBox* _model = nullptr;
    Label* _key_heading = nullptr;
    Entry* _key = nullptr;
    Button* _test = nullptr;
    Label* _hint = nullptr;
    QWidget* _timeout_row = nullptr;
    QSpinBox* _timeout = nullptr;
    Button* _prompts = nullptr;
    QPointer<PromptsDialog> _prompts_dialog;
    Dropdown* _target = nullptr;
    Label* _uses = nullptr;
};

} // namespace tessivo::ui::settings
