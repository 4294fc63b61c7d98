/*
 * Shows a popup menu kept whole on one screen and passes an outside press on to the widget beneath
 * it. popup sizes the menu, finds the screen and shifts the corner before the base class shows it.
 * An outside press closes the menu first and then reaches _redeliver through a timer, which looks
 * up the target and sends it a made-up press and release.
 */
#include "ui/widget_menu.h"

#include "ui/window_placement.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>

#include <exception>

namespace tessivo::ui {

WidgetMenu::WidgetMenu(QWidget* owner, bool on_top) : PopupMenu(owner, PopupMenuOptions{false, on_top}) {}

QPushButton* WidgetMenu::add_item(const QString& text, std::function<void()> action, bool enabled) {
    return PopupMenu::add_item(text, std::move(action), true, enabled);
}

void WidgetMenu::popup(const QPoint& global_pos) {
    // The size must be final here, since both the fit below and the resulting corner depend on it.
    adjustSize();
    // A 1×1 rectangle stands for the pointer. Without a screen, the empty area makes fit_inside
    // leave the position alone.
    QScreen* screen = screen_for(QRect(global_pos, QSize(1, 1)));
    PopupMenu::popup(fit_inside(QRect(global_pos, size()), screen ? screen->availableGeometry() : QRect()).topLeft());
}

void WidgetMenu::mousePressEvent(QMouseEvent* event) {
    // rect() holds its edges: a press on the outline counts as inside.
    if (rect().contains(event->position().toPoint())) {
        PopupMenu::mousePressEvent(event);
        return;
    }
    event->accept();
    const QPoint global = event->globalPosition().toPoint();
    QPointer<QWidget> self(this);
    close();
    // The timer hangs on qApp, not on the menu, so the call still comes when the menu has been
    // deleted by then. The point is copied and the menu is held by a QPointer for the same reason.
    QTimer::singleShot(REDELIVER_DELAY_MS, qApp, [global, self] { _redeliver(global, self); });
}

void WidgetMenu::_redeliver(const QPoint& global_pos, const QPointer<QWidget>& skip) {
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
        // A menu that still exists must not receive its own press again, directly or through one
        // of its items.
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
