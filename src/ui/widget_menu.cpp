#include "ui/widget_menu.h"

#include "ui/components/theme.h"
#include "ui/window_placement.h"

#include <QApplication>
#include <QFrame>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace tessivo::ui {

using theme::qstr;

WidgetMenu::WidgetMenu(QWidget* owner, bool on_top)
    : QWidget(owner, Qt::Popup | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus |
                         (on_top ? Qt::WindowStaysOnTopHint : Qt::WindowType(0))) {
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setObjectName("widgetMenu");
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QString("QWidget#widgetMenu { background: %1; }").arg(qstr(theme::surface())));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    _panel = new QFrame(this);
    _panel->setObjectName("widgetMenuPanel");
    _panel->setStyleSheet(QString("QFrame#widgetMenuPanel { background: %1; border: 1px solid %2; }")
                              .arg(qstr(theme::surface()), qstr(theme::border())));
    outer->addWidget(_panel);
    _layout = new QVBoxLayout(_panel);
    _layout->setContentsMargins(1, 5, 1, 5); // 1 px outline + 4 px space above the first and below the last item
    _layout->setSpacing(0);
}

QPushButton* WidgetMenu::add_item(const QString& text, std::function<void()> action, bool enabled) {
    auto* button = new QPushButton(text, _panel);
    button->setFlat(true);
    button->setFocusPolicy(Qt::NoFocus);
    button->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    button->setFont(theme::font_label());
    button->setEnabled(enabled);
    button->setStyleSheet(QString("QPushButton { background: %1; color: %2; border: none; text-align: left;"
                                  " padding: 4px 8px; }"
                                  "QPushButton:pressed { background: %3; color: %2; }"
                                  "QPushButton:hover { background: %3; color: #ffffff; }"
                                  "QPushButton:disabled { background: %1; color: %4; }")
                              .arg(qstr(theme::surface()), qstr(theme::text_primary()), qstr(theme::border()),
                                   qstr(theme::text_secondary())));
    const int index = static_cast<int>(_items.size());
    _items.push_back(button);
    _actions.push_back(std::move(action));
    connect(button, &QPushButton::clicked, this, [this, index] { choose(index); });
    _layout->addWidget(button);
    return button;
}

void WidgetMenu::add_separator() {
    auto* line = new QFrame(_panel);
    line->setFixedHeight(1);
    line->setStyleSheet(QString("background: %1; border: none;").arg(qstr(theme::border())));
    auto* holder = new QVBoxLayout();
    holder->setContentsMargins(4, 2, 4, 2);
    holder->addWidget(line);
    _layout->addLayout(holder);
}

void WidgetMenu::popup(const QPoint& global_pos) {
    adjustSize();
    // At the pointer, or moved in where the menu would leave the screen.
    QScreen* screen = screen_for(QRect(global_pos, QSize(1, 1)));
    move(fit_inside(QRect(global_pos, size()), screen ? screen->availableGeometry() : QRect()).topLeft());
    show();
    raise();
}

void WidgetMenu::choose(int index) {
    if (index < 0 || index >= static_cast<int>(_actions.size()) || !_items[static_cast<size_t>(index)]->isEnabled()) {
        return;
    }
    auto action = _actions[static_cast<size_t>(index)];
    close();
    if (action) {
        try {
            action();
        } catch (const std::exception& e) {
            qWarning("Menu action failed: %s", e.what());
        }
    }
}

void WidgetMenu::mousePressEvent(QMouseEvent* event) {
    // rect() holds its edges: a press on the outline counts as inside.
    if (rect().contains(event->position().toPoint())) {
        QWidget::mousePressEvent(event);
        return;
    }
    event->accept();
    const QPoint global = event->globalPosition().toPoint();
    QPointer<QWidget> self(this);
    close();
    QTimer::singleShot(REDELIVER_DELAY_MS, qApp, [global, self] { _redeliver(global, self); });
}

void WidgetMenu::_redeliver(const QPoint& global_pos, QPointer<QWidget> skip) {
    try {
        QWidget* target = QApplication::widgetAt(global_pos);
        if (!target) {
            // Window systems that cannot say which window is at a point: ask our own windows.
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (top->isVisible() && top != skip.data() && top->geometry().contains(global_pos)) {
                    QWidget* child = top->childAt(top->mapFromGlobal(global_pos));
                    target = child ? child : top;
                    break;
                }
            }
        }
        if (!target || (skip && (target == skip.data() || skip->isAncestorOf(target)))) {
            return;
        }
        const QPointF local = target->mapFromGlobal(QPointF(global_pos));
        QMouseEvent press(QEvent::MouseButtonPress, local, QPointF(global_pos), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QPointer<QWidget> still(target);
        if (still) {
            QMouseEvent release(QEvent::MouseButtonRelease, local, QPointF(global_pos), Qt::LeftButton, Qt::NoButton,
                                Qt::NoModifier);
            QApplication::sendEvent(still, &release);
        }
    } catch (const std::exception& e) {
        qWarning("Click re-delivery failed: %s", e.what());
    }
}

} // namespace tessivo::ui
