/*
 * Carries the theme's colours and font over to Qt's application-wide palette and font. A switch
 * first changes the theme's mode and then rebuilds the palette from it, so the theme stays the
 * single source of the colours.
 */
#include "ui/theme_switch.h"

#include "ui/components/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>

#include <utility>

namespace tessivo::ui {

void apply_toolkit_palette() {
    // Starts from the style's standard palette and not the one in use, so roles not listed below
    // keep nothing of the previous theme.
    QPalette p = QApplication::style() ? QApplication::style()->standardPalette() : QPalette();
    const QColor bg = theme::qcolor(theme::bg());
    const QColor surface = theme::qcolor(theme::surface());
    const QColor text = theme::qcolor(theme::text_primary());
    const QColor secondary = theme::qcolor(theme::text_secondary());
    const QColor accent = theme::qcolor(theme::accent());
    for (auto [role, colour] : {std::pair{QPalette::Window, bg},
                                {QPalette::WindowText, text},
                                {QPalette::Base, surface},
                                {QPalette::AlternateBase, bg},
                                {QPalette::Text, text},
                                {QPalette::Button, surface},
                                {QPalette::ButtonText, text},
                                {QPalette::Highlight, accent},
                                {QPalette::HighlightedText, QColor(Qt::white)},
                                {QPalette::ToolTipBase, surface},
                                {QPalette::ToolTipText, text},
                                {QPalette::PlaceholderText, secondary},
                                {QPalette::Link, accent},
                                {QPalette::Light, surface.lighter(130)},
                                {QPalette::Midlight, surface},
                                {QPalette::Mid, secondary},
                                {QPalette::Dark, bg.darker(130)},
                                {QPalette::Shadow, bg.darker(160)}}) {
        p.setColor(role, colour);
    }
    // Must follow the loop above: setColor() without a group sets the role for all groups, and
    // would overwrite these disabled colours.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, secondary);
    }
    QApplication::setPalette(p);
    // Only the family is replaced; the size and weight of the application font stay.
    QFont font = QApplication::font();
    font.setFamily(theme::font_family());
    QApplication::setFont(font);
}

bool switch_theme(ThemeMode mode) {
    if ((mode == ThemeMode::dark) == theme::is_dark()) {
        return false;
    }
    // The mode has to change first, because apply_toolkit_palette() reads the theme's current
    // colours.
    theme::set_mode(mode);
    apply_toolkit_palette();
    return true;
}

ThemeMode toggled_theme_mode() {
    return theme::is_dark() ? ThemeMode::light : ThemeMode::dark;
}

} // namespace tessivo::ui
