/*
 * Shows one of several named pages at a time, chosen with a grid of buttons above them. The pages
 * are stacked in the same cell of the content area, and the ones that are not current are hidden.
 * The name-to-page and name-to-button maps and the current name are the shared state: a click on a
 * tab goes through set(), which swaps the pages and then has the buttons recoloured.
 */
#include "ui/settings/tab_strip.h"

#include "ui/components/theme.h"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace tessivo::ui::settings {

using theme::qstr;

TwoRowTabStrip::TwoRowTabStrip(QWidget* master, int columns) : QFrame(master), _columns(columns) {
    setObjectName("tabStrip");
    setStyleSheet(QString("QFrame#tabStrip { background: %1; }").arg(qstr(theme::bg())));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* nav = new QWidget(this);
    _nav_grid = new QGridLayout(nav);
    _nav_grid->setContentsMargins(0, 0, 0, 0);
    _nav_grid->setSpacing(6); // 3 px on every side of each button
    for (int c = 0; c < _columns; ++c) {
        _nav_grid->setColumnStretch(c, 1);
    }
    column->addWidget(nav);
    column->addSpacing(8);
    _content = new QWidget(this);
    auto* cell = new QGridLayout(_content);
    cell->setContentsMargins(0, 0, 0, 0);
    column->addWidget(_content, 1);
}

QWidget* TwoRowTabStrip::add(const QString& name) {
    const int index = static_cast<int>(_order.size());
    auto* frame = new QWidget(_content);
    frame->setAttribute(Qt::WA_TranslucentBackground);
    static_cast<QGridLayout*>(_content->layout())->addWidget(frame, 0, 0);
    // Equal columns whatever the names: the name is a label inside the button
    // that wraps onto a second line where one is too narrow for it.
    auto* button = new QPushButton(this);
    // The button has no text of its own, so screen readers get the name from here.
    button->setAccessibleName(name);
    button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    button->setFixedHeight(TAB_HEIGHT);
    auto* label = new QLabel(name, button);
    label->setObjectName("tabLabel");
    label->setTextFormat(Qt::PlainText);
    label->setFont(theme::font_small());
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    // Lets clicks and hovering over the name reach the button beneath it.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* inside = new QVBoxLayout(button);
    inside->setContentsMargins(3, 0, 3, 0);
    inside->addWidget(label);
    // Inside a dialog, Enter could otherwise press a tab button.
    button->setAutoDefault(false);
    button->setCursor(Qt::PointingHandCursor);
    // Fills the grid row by row: with 4 columns the sixth tab (index 5) lands in row 1, column 1.
    _nav_grid->addWidget(button, index / _columns, index % _columns);
    connect(button, &QPushButton::clicked, this, [this, name] { set(name); });
    _frames[name] = frame;
    _buttons[name] = button;
    _order.push_back(name);
    // The first page becomes current here and not through set(), which needs a current page to
    // hide.
    if (_current.isEmpty()) {
        _current = name;
    } else {
        frame->hide();
    }
    refresh_colors();
    return frame;
}

QWidget* TwoRowTabStrip::tab(const QString& name) const {
    return _frames.at(name);
}

QPushButton* TwoRowTabStrip::button(const QString& name) const {
    return _buttons.at(name);
}

void TwoRowTabStrip::set(const QString& name) {
    // Looked up before anything changes, so an unknown name throws with the old tab still showing.
    QWidget* next = _frames.at(name);
    if (name == _current) {
        return;
    }
    _frames.at(_current)->hide();
    next->show();
    _current = name;
    refresh_colors();
}

void TwoRowTabStrip::refresh_colors() {
    for (const auto& [name, button] : _buttons) {
        const bool current = name == _current;
        const QString fill = qstr(current ? theme::accent() : theme::surface());
        const QString hover = qstr(current ? theme::accent() : theme::border());
        const QString text = current ? QString("#ffffff") : qstr(theme::text_secondary());
        const QString border = qstr(current ? theme::accent() : theme::border());
        // The name label is a child of the button, so this sheet reaches it too; %2 gives both the
        // same text colour.
        button->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                      " border-radius: 8px; padding: 0 2px; }"
                                      "QPushButton:hover { background: %4; }"
                                      "QLabel#tabLabel { color: %2; background: transparent; }")
                                  .arg(fill, text, border, hover));
    }
}

} // namespace tessivo::ui::settings
