/*
 * Creates the buttons and switches the settings pages have in common. Each one is built with the
 * theme's current colours and then registered with the window under role names, which the window
 * resolves again whenever the accent is refreshed. The parent given by the caller owns the
 * control.
 */
#include "ui/settings/settings_page.h"

#include "ui/components/theme.h"
#include "ui/settings/controls.h"
#include "ui/settings/settings_window.h"

namespace tessivo::ui::settings {

SettingsPage::~SettingsPage() = default;

Button* SettingsPage::outlined_button(const QString& text, QWidget* parent, int width, int height) {
    auto* button = new Button(text,
                              {{"fill", theme::surface()},
                               {"hover", theme::border()},
                               {"border", theme::border()},
                               {"text", theme::text_primary()}},
                              parent, width, height);
    // Fill and text are not registered, so an accent refresh leaves them alone; they change when
    // the window rebuilds its pages for a new theme.
    _window.register_accent(button, {{"border", "BORDER"}, {"hover", "BORDER"}});
    return button;
}

Button* SettingsPage::accent_button(const QString& text, QWidget* parent, int width, int height) {
    auto* button = new Button(text, {{"fill", theme::accent()}, {"hover", theme::border()}}, parent, width, height);
    _window.register_accent(button, {{"fill", "ACCENT"}, {"hover", "BORDER"}});
    return button;
}

Switch* SettingsPage::accent_switch(const QString& text, bool on, QWidget* parent) {
    auto* s = new Switch(text, on,
                         {{"knob", theme::accent()},
                          {"knob_hover", theme::border()},
                          {"track", theme::accent()},
                          {"text", theme::text_secondary()}},
                         parent);
    // The option names must match those given to the constructor above, since the refresh sets
    // colours by name.
    _window.register_accent(s, {{"knob", "ACCENT"}, {"knob_hover", "BORDER"}, {"track", "ACCENT"}});
    return s;
}

} // namespace tessivo::ui::settings
