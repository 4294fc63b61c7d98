/*
 * Opens the card's menu, about box and settings window and keeps track of each. The menu and the
 * about box are held in QPointers, which turn null when Qt deletes the object, while the settings
 * window is built once and reused. Menu choices come back here as lambdas; quitting and a cleared
 * history are passed on through optional callbacks, read when they are needed.
 */
#include "ui/card_windows.h"

#include "core/version.h"
#include "ui/settings/settings_window.h"
#include "ui/widget_menu.h"

#include <QMessageBox>

#include <exception>

namespace tessivo::ui {

CardWindows::CardWindows(QWidget& owner, const FloatingWidgetOptions& options, std::function<bool()> on_top)
    : _owner(owner), _options(options), _on_top(std::move(on_top)) {}

CardWindows::~CardWindows() {
    // The menu's items capture `this`, so the menu must not stay open beyond this object.
    if (_menu) {
        _menu->close();
    }
}

void CardWindows::show_menu(const QPoint& global_pos) {
    if (_menu) {
        _menu->close();
    }
    // on_top is asked anew for each menu, so a change of the card's setting reaches the next one.
    auto* menu = new WidgetMenu(&_owner, _on_top());
    menu->add_item("Settings…", [this] { open_settings(); });
    menu->add_separator();
    menu->add_item("About", [this] { show_about(); });
    menu->add_separator();
    menu->add_item("Quit", [this] {
        if (on_quit) {
            on_quit();
        }
    });
    menu->popup(global_pos);
    _menu = menu;
}

void CardWindows::open_settings() {
    if (!_settings) {
        settings::SettingsServices services = settings::SettingsServices::defaults();
        services.check_hotkey = _options.check_hotkey;
        services.hotkey_notice = _options.hotkey_notice;
        _settings = new settings::SettingsWindow(&_owner, _options.config, _options.corrections, _options.stats,
                                                 _options.on_config_save, std::move(services));
        _settings->on_history_cleared = [this] {
            if (on_history_cleared) {
                on_history_cleared();
            }
        };
    }
    // show() does nothing for a window that is already visible, so one lying behind others still
    // has to be raised and activated.
    _settings->show();
    _settings->raise();
    _settings->activateWindow();
}

void CardWindows::show_about() {
    const QString text =
        QString("Tessivo\nVersion %1 (build %2)\n\n"
                "Press the hotkey to record, transcribe, and inject text into any focused input field.")
            .arg(APP_VERSION, APP_BUILD);
    auto* box = new QMessageBox(QMessageBox::Information, "Tessivo", text, QMessageBox::Ok, &_owner);
    // open() returns at once, so the box deletes itself on closing, which also clears _about.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
    _about = box;
}

void CardWindows::refresh_theme() {
    if (_settings) {
        try {
            _settings->refresh_theme();
        } catch (const std::exception&) {
        }
    }
}

void CardWindows::refresh_accent() {
    if (_settings) {
        try {
            _settings->refresh_accent();
        } catch (const std::exception&) {
        }
    }
}

} // namespace tessivo::ui
