/*
 * Keeps a window on the available screen areas and lets the user drag it by its handles. Restoring
 * a position and changes of the screens both go through pull_onto_areas, while a drag moves the
 * window freely. The handles share one drag state: a press stores the offset, moves apply it and
 * the release ends it.
 */
#include "ui/card_placement.h"

#include "ui/window_placement.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>

namespace tessivo::ui {

CardPlacement::CardPlacement(QWidget& window) : _window(window) {
    // screenAdded reports later screens only, so those already present are connected here.
    for (QScreen* screen : QGuiApplication::screens()) {
        _follow(screen);
    }
    connect(qApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        _follow(screen);
        keep_on_screen();
    });
    // Queued: the screen list no longer holds the removed screen then.
    connect(
        qApp, &QGuiApplication::screenRemoved, this, [this] { keep_on_screen(); }, Qt::QueuedConnection);
}

void CardPlacement::restore(QPoint saved) {
    _window.move(pull_onto_areas(saved, _window.size(), available_areas()));
}

void CardPlacement::_follow(QScreen* screen) {
    connect(screen, &QScreen::availableGeometryChanged, this, [this] { keep_on_screen(); });
}

void CardPlacement::add_drag_handle(QWidget* handle) {
    handle->installEventFilter(this);
}

void CardPlacement::keep_on_screen() {
    const QPoint inside = pull_onto_areas(_window.pos(), _window.size(), available_areas());
    if (inside != _window.pos()) {
        _window.move(inside);
    }
}

bool CardPlacement::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (const auto* press = static_cast<QMouseEvent*>(event); press->button() == Qt::LeftButton) {
            _dragging = true;
            // The pointer keeps its distance from the window's corner: pressed at (510, 320) with
            // the window at (500, 300), the offset is (10, 20), and a pointer at (610, 420) puts
            // the window at (600, 400).
            _drag_offset = press->globalPosition().toPoint() - _window.pos();
            return true;
        }
        break;
    case QEvent::MouseMove:
        // The button is checked too, so a drag whose release never arrived does not go on.
        if (const auto* move = static_cast<QMouseEvent*>(event); _dragging && (move->buttons() & Qt::LeftButton)) {
            _window.move(move->globalPosition().toPoint() - _drag_offset);
            return true;
        }
        break;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            _dragging = false;
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace tessivo::ui
