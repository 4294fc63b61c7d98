/*
 * Builds a popup window from a framed panel with a vertical layout, to which items and separators
 * are added in call order. Buttons and their actions sit in two vectors under the same index, and
 * a click passes that index to choose. Choosing closes the menu first, which hides it and emits
 * closed(), and then runs the action. Colours are read from the theme while the menu is built, so
 * an open menu keeps its look through a theme switch.
 */
#include "ui/components/popup_menu.h"

#include "ui/components/theme.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace tessivo::ui {

using theme::qstr;

PopupMenu::PopupMenu(QWidget* parent, PopupMenuOptions options)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint |
                         (options.on_top ? Qt::WindowStaysOnTopHint : Qt::WindowType(0)) |
                         (options.take_focus ? Qt::WindowType(0) : Qt::WindowDoesNotAcceptFocus)),
      _options(options) {
    setAttribute(Qt::WA_DeleteOnClose);
    // The window flag above refuses the focus later on, while this attribute keeps the mere act of
    // showing from activating the window.
    if (!_options.take_focus) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setFocusPolicy(Qt::NoFocus);
    }
    setObjectName("popupMenu");
    setStyleSheet(QString("QFrame#popupMenu { background: %1; }").arg(qstr(theme::surface())));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _panel = new QFrame(this);
    _panel->setObjectName("popupPanel");
    _panel->setStyleSheet(QString("QFrame#popupPanel { background: %1; border: 1px solid %2; }")
                              .arg(qstr(theme::surface()), qstr(theme::border())));
    outer->addWidget(_panel);
    _layout = new QVBoxLayout(_panel);
    _layout->setContentsMargins(1, 5, 1, 5); // 1 px outline + 4 px space
    _layout->setSpacing(0);
}

QPushButton* PopupMenu::add_item(const QString& text, std::function<void()> action, bool hover, bool enabled) {
    auto* button = new QPushButton(text, _panel);
    button->setFlat(true);
    // Buttons stay out of the focus chain, so pressing one does not move the keyboard focus.
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    button->setFont(theme::font_label());
    button->setEnabled(enabled);
    QString style = QString("QPushButton { background: %1; color: %2; border: none; text-align: left;"
                            " padding: 4px 8px; }"
                            "QPushButton:pressed { background: %3; color: %2; }")
                        .arg(qstr(theme::surface()), qstr(theme::text_primary()), qstr(theme::border()));
    // Added after the pressed rule, which has equal weight, so under the pointer this one wins and
    // a pressed item keeps white text.
    if (hover) {
        style += QString("QPushButton:hover { background: %1; color: #ffffff; }").arg(qstr(theme::border()));
    }
    if (!enabled) {
        style += QString("QPushButton:disabled { background: %1; color: %2; }")
                     .arg(qstr(theme::surface()), qstr(theme::text_secondary()));
    }
    button->setStyleSheet(style);
    // Taken before the push, this is the item's place in both vectors. Items are never removed, so
    // the index captured below stays valid.
    const int index = static_cast<int>(_items.size());
    _items.push_back(button);
    _actions.push_back(std::move(action));
    connect(button, &QPushButton::clicked, this, [this, index] { choose(index); });
    _layout->addWidget(button);
    return button;
}

// The line takes 5 px of height in all, 2 + 1 + 2, and stops 4 px short of the panel's inner
// edges. It has no entry in the item vector, so separators do not shift the indices.
void PopupMenu::add_separator() {
    auto* line = new QFrame(_panel);
    line->setFixedHeight(1);
    line->setStyleSheet(QString("background: %1; border: none;").arg(qstr(theme::border())));
    auto* holder = new QVBoxLayout();
    holder->setContentsMargins(4, 2, 4, 2);
    holder->addWidget(line);
    _layout->addLayout(holder);
}

void PopupMenu::popup(const QPoint& global_pos) {
    // Sized before it is shown, so the window appears at its final size.
    adjustSize();
    move(global_pos);
    show();
    raise();
    if (_options.take_focus) {
        activateWindow();
        setFocus(Qt::PopupFocusReason);
    }
}

// An index out of range or a disabled item does nothing and leaves the menu open.
void PopupMenu::choose(int index) {
    if (index < 0 || index >= static_cast<int>(_actions.size()) ||
        !_items[static_cast<std::size_t>(index)]->isEnabled()) {
        return;
    }
    // Copied out because close() sets off the menu's deletion; from there on the code uses nothing
    // but this local.
    auto action = _actions[static_cast<std::size_t>(index)];
    close();
    if (action) {
        // An exception must not travel through Qt's event dispatch, so a standard one is logged
        // here and ends there.
        try {
            action();
        } catch (const std::exception& e) {
            qWarning("Menu action failed: %s", e.what());
        }
    }
}

// Runs on every way of disappearing, a choice or a click elsewhere, so closed() reaches listeners
// before a chosen action starts.
void PopupMenu::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    emit closed();
    // A popup that loses its grab is hidden rather than closed; make sure it goes.
    QTimer::singleShot(0, this, [self = QPointer<PopupMenu>(this)] {
        // Checked one event loop turn later, so a menu that was hidden and shown again in the
        // meantime is kept.
        if (self && !self->isVisible()) {
            self->deleteLater();
        }
    });
}

} // namespace tessivo::ui
