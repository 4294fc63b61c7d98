#pragma once

#include <QString>
#include <QWidget>

namespace tessivo::ui::settings {

class Button;
class Switch;
class SettingsWindow;

// One tab of the settings window. A page builds its controls from the
// window's working copies when it is constructed, writes its own fields back
// and hands them on through the window's save. GUI thread only; the tab frame owns it.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    SettingsPage(SettingsWindow& window, QWidget* parent) : QWidget(parent), _window(window) {}
    ~SettingsPage() override;
    // Called after the accent changed and the registered controls were restyled.
    virtual void refresh_accent() {}
    // Called after the window's corrections copy took the live mapping's
    // content (a correction added elsewhere while the window is open).
    virtual void corrections_changed() {}

protected:
    // The two button looks the pages share, registered with the window so
    // they follow accent and theme changes: an outlined one (SURFACE fill,
    // BORDER outline and hover, TEXT_PRIMARY) and a filled ACCENT one.
    Button* outlined_button(const QString& text, QWidget* parent, int width = 0, int height = 28);
    Button* accent_button(const QString& text, QWidget* parent, int width = 0, int height = 28);
    // A switch whose knob and track follow the accent, its text TEXT_SECONDARY.
    Switch* accent_switch(const QString& text, bool on, QWidget* parent);

    SettingsWindow& _window;
};

} // namespace tessivo::ui::settings
