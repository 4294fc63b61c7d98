#include "ui/theme_switch.h"

#include "ui/components/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>

namespace tessivo::ui {

void apply_toolkit_palette() {
    QPalette p;
    if (theme::is_dark()) {
        p.setColor(QPalette::Window, QColor("#1f2937"));
        p.setColor(QPalette::WindowText, Qt::white);
        p.setColor(QPalette::Base, QColor("#111827"));
        p.setColor(QPalette::AlternateBase, QColor("#1f2937"));
        p.setColor(QPalette::Text, Qt::white);
        p.setColor(QPalette::Button, QColor("#1f538d"));
        p.setColor(QPalette::ButtonText, Qt::white);
        p.setColor(QPalette::Highlight, QColor("#1f538d"));
        p.setColor(QPalette::HighlightedText, Qt::white);
        p.setColor(QPalette::ToolTipBase, QColor("#111827"));
        p.setColor(QPalette::ToolTipText, Qt::white);
    } else {
        p = QApplication::style() ? QApplication::style()->standardPalette() : QPalette();
        p.setColor(QPalette::Button, QColor("#3b8ed0"));
        p.setColor(QPalette::ButtonText, Qt::white);
        p.setColor(QPalette::Highlight, QColor("#3b8ed0"));
    }
    QApplication::setPalette(p);
}

bool switch_theme(const std::string& mode) {
    if ((mode == "dark") == theme::is_dark()) {
        return false;
    }
    theme::set_mode(mode);
    apply_toolkit_palette();
    return true;
}

std::string toggled_theme_mode() {
    return theme::is_dark() ? "light" : "dark";
}

} // namespace tessivo::ui
