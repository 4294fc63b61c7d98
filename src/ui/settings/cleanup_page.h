#pragma once

#include "ui/settings/controls.h"
#include "ui/settings/settings_page.h"

namespace tessivo::ui::settings {

// The "AI Cleanup & Translate" tab: cleanup switch, the Groq key with a test
// against the service's model list, and the translation target.
class CleanupPage : public SettingsPage {
    Q_OBJECT
public:
    CleanupPage(SettingsWindow& window, QWidget* parent);

    void save_cleanup();
    void test_groq_key();

    Switch* cleanup_switch() const { return _cleanup; }
    Entry* key_entry() const { return _key; }
    Button* test_button() const { return _test; }
    Dropdown* target_dropdown() const { return _target; }
    Label* hint_label() const { return _hint; }

private:
    Switch* _cleanup = nullptr;
    Entry* _key = nullptr;
    Button* _test = nullptr;
    Dropdown* _target = nullptr;
    Label* _hint = nullptr;
};

} // namespace tessivo::ui::settings
