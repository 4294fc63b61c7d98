#pragma once

#include "ui/floating_widget_options.h"

#include <QPoint>
#include <QPointer>

#include <functional>

class QMessageBox;
class QWidget;

namespace tessivo::ui {

class WidgetMenu;
namespace settings {
class SettingsWindow;
}

// The windows the card opens: its right-click menu ("Settings…", "About",
// "Quit"), the about box, and the settings window, which is created on first
// use and then only hidden and shown again, never destroyed, while the card
// lives. GUI thread only; a member of the card's window, whose Qt children the
// windows are; the window and the options must outlive it.
class CardWindows {
public:
    // `on_top` tells whether the menu is to stay on top, as the card does.
    CardWindows(QWidget& owner, const FloatingWidgetOptions& options, std::function<bool()> on_top);
    // Closes the menu if it is open.
    ~CardWindows();
    CardWindows(const CardWindows&) = delete;
    CardWindows& operator=(const CardWindows&) = delete;

    // The menu at `global_pos`; an open one is closed first.
    void show_menu(const QPoint& global_pos);
    // Creates the settings window the first time; shows it, raises it and gives it the focus.
    void open_settings();
    void show_about();
    // The settings window (if it exists) re-coloured after a theme or accent
    // switch; a failure there leaves the card as it is.
    void refresh_theme();
    void refresh_accent();

    // Called by the menu's "Quit", and when the History tab has emptied history.json.
    std::function<void()> on_quit;
    std::function<void()> on_history_cleared;

    WidgetMenu* menu() const { return _menu; }
    QMessageBox* about_box() const { return _about; }
    settings::SettingsWindow* settings_window() const { return _settings; }

private:
    QWidget& _owner;
    const FloatingWidgetOptions& _options;
    std::function<bool()> _on_top;
    QPointer<WidgetMenu> _menu;
    QPointer<QMessageBox> _about;
    settings::SettingsWindow* _settings = nullptr; // a Qt child of the owner
};

} // namespace tessivo::ui
