/*
 * Makes the labels and buttons the wizard shares and gives them their colours through per-widget
 * style sheets. label() and set_colored() write the same rule, so a later recolouring keeps the
 * transparent background; button() takes a finished style, such as the one button_style() returns.
 */
#include "ui/wizard/wizard_style.h"

#include "ui/components/theme.h"

#include <QLabel>
#include <QPushButton>

namespace tessivo::ui::wizard {

using theme::qstr;

QLabel* label(QWidget* parent, const QString& text, const QFont& font, const std::string& color, Qt::Alignment align) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    l->setAlignment(align | Qt::AlignVCenter);
    // Plain text stops Qt from detecting markup, so angle brackets show as typed.
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(color)));
    return l;
}

void set_colored(QLabel* l, const QString& text, const std::string& color) {
    if (!l) {
        return;
    }
    l->setText(text);
    l->setStyleSheet(QString("color: %1; background: transparent;").arg(qstr(color)));
}

QString button_style(const std::string& fill, const std::string& hover, const std::string& text,
                     const std::string& border) {
    // The markers go by argument number, not by place: %3 is the hover fill and %4 the border,
    // either "none" or a one-pixel line.
    return QString("QPushButton { background: %1; color: %2; border: %4; border-radius: 6px; padding: 6px 10px; }"
                   "QPushButton:hover { background: %3; }")
               .arg(qstr(fill), qstr(text), qstr(hover),
                    border.empty() ? QString("none") : QString("1px solid %1").arg(qstr(border))) +
           theme::disabled_button_rule(fill == "transparent");
}

QPushButton* button(QWidget* parent, const QString& text, const QFont& font, const QString& style, int min_width) {
    auto* b = new QPushButton(text, parent);
    b->setFont(font);
    b->setStyleSheet(style);
    // Qt makes buttons inside a QDialog auto-default, which would let Enter press them.
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setCursor(Qt::PointingHandCursor);
    if (min_width > 0) {
        b->setMinimumWidth(min_width);
    }
    return b;
}

} // namespace tessivo::ui::wizard
