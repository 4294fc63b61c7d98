#pragma once

#include <QObject>
#include <QPoint>

class QScreen;
class QWidget;

namespace tessivo::ui {

// Where the card's window sits: a saved position is pulled onto a screen
// (restore), a left-button drag on a handle moves the window, and the window
// is moved back whole onto a screen's available area when screens come, go or
// change and when it grows (keep_on_screen). GUI thread only; a member of the
// window it places, which must outlive it.
class CardPlacement : public QObject {
    Q_OBJECT
public:
    // Follows the screens from now on.
    explicit CardPlacement(QWidget& window);

    // Moves the window to `saved` (a position on a screen that is gone comes
    // back onto the nearest one); the window has its size already.
    void restore(QPoint saved);

    // A press with the left button on `handle` starts a drag of the window.
    void add_drag_handle(QWidget* handle);
    // Moves the window by as little as needed to lie whole on a screen's available area.
    void keep_on_screen();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _follow(QScreen* screen);

    QWidget& _window;
    QPoint _drag_offset;
    bool _dragging = false;
};

} // namespace tessivo::ui
