#pragma once

#include "ui/settings/controls.h"
#include "ui/settings/settings_page.h"

#include <QTimer>

#include <set>
#include <string>
#include <vector>

namespace tessivo::ui::settings {

// The General tab: hotkey (with capture of a pressed combination), input
// mode, theme, widget opacity, accent, demo mode, window behaviour, the
// terminal hand-off and crash reports. Every control saves at once.
class GeneralPage : public SettingsPage {
    Q_OBJECT
public:
    GeneralPage(SettingsWindow& window, QWidget* parent);
    ~GeneralPage() override;

    void save_general();
    void record_hotkey();
    void stop_hotkey_capture();
    void on_opacity_slide(int position);
    void set_accent(const std::string& colour);

    bool capturing() const { return _hotkey_capture_active; }
    const std::set<std::string>& held_modifiers() const { return _hotkey_capture_modifiers; }

    Entry* hotkey_entry() const { return _hotkey_entry; }
    // Why the last captured combination was refused; hidden when none was.
    Label* hotkey_problem() const { return _hotkey_problem; }
    // What the platform says about the running hotkey; hidden when nothing.
    Label* hotkey_notice() const { return _hotkey_notice; }
    // Reads the notice again (also done every second while the tab is shown).
    void refresh_hotkey_notice();
    Button* record_button() const { return _record_button; }
    Segmented* mode_buttons() const { return _mode; }
    Segmented* theme_buttons() const { return _theme; }
    Slider* opacity_slider() const { return _opacity; }
    Label* opacity_label() const { return _opacity_label; }
    const std::vector<Button*>& swatches() const { return _swatches; }
    Switch* demo_switch() const { return _demo; }
    Switch* on_top_switch() const { return _on_top; }
    Switch* auto_inject_switch() const { return _auto_inject; }
    Switch* start_at_login_switch() const { return _start_at_login; } // null where not supported
    Label* login_problem() const { return _login_problem; }
    Switch* terminal_switch() const { return _terminal; }
    Entry* project_entry() const { return _project; }
    Dropdown* terminal_mode() const { return _terminal_mode; }
    Entry* profile_entry() const { return _profile; }
    Switch* sentry_switch() const { return _sentry; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void _capture_hotkey(QKeyEvent* event);
    void _release_hotkey(QKeyEvent* event);
    void _paint_swatches();
    Switch* _switch(const QString& text, bool on);

    bool _hotkey_capture_active = false;
    std::set<std::string> _hotkey_capture_modifiers;
    bool _filter_installed = false;

    Entry* _hotkey_entry = nullptr;
    Switch* _start_at_login = nullptr;
    Label* _login_problem = nullptr;
    void _set_start_at_login(bool on);
    Label* _hotkey_problem = nullptr;
    Label* _hotkey_notice = nullptr;
    QTimer* _notice_timer = nullptr;
    Button* _record_button = nullptr;
    Segmented* _mode = nullptr;
    Segmented* _theme = nullptr;
    Slider* _opacity = nullptr;
    Label* _opacity_label = nullptr;
    std::vector<Button*> _swatches;
    Switch* _demo = nullptr;
    Switch* _on_top = nullptr;
    Switch* _auto_inject = nullptr;
    Switch* _terminal = nullptr;
    Entry* _project = nullptr;
    Dropdown* _terminal_mode = nullptr;
    Entry* _profile = nullptr;
    Switch* _sentry = nullptr;
};

} // namespace tessivo::ui::settings
