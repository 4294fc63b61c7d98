#pragma once

#include <QWidget>

namespace tessivo::ui::settings {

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
    SettingsWindow& _window;
};

} // namespace tessivo::ui::settings
