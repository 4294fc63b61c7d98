/*
 * Computes window positions from plain rectangles, with a thin layer that reads the screens from
 * Qt. nearest picks a screen or area by overlap and then by distance, and fit_inside does the
 * final shift for the placement functions. An empty area means "no limit" throughout, so a missing
 * screen leaves a position as computed.
 */
#include "ui/window_placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tessivo::ui {

namespace {

// The product is taken in 64 bits so that large rectangles cannot overflow an int.
std::int64_t overlap(const QRect& a, const QRect& b) {
    const QRect both = a.intersected(b);
    return both.isEmpty() ? 0 : static_cast<std::int64_t>(both.width()) * both.height();
}

// Squared distance between two rectangles (0 when they touch or overlap).
std::int64_t gap(const QRect& a, const QRect& b) {
    // right() and bottom() are the last pixels inside a rectangle. With a.right() 99, b.left() 110
    // and shared rows, dx is 11, dy is 0 and the result is 121.
    const std::int64_t dx = std::max({0, b.left() - a.right(), a.left() - b.right()});
    const std::int64_t dy = std::max({0, b.top() - a.bottom(), a.top() - b.bottom()});
    return dx * dx + dy * dy;
}

// The index of the area that overlaps `rect` most, or the closest one.
qsizetype nearest(const QRect& rect, const QList<QRect>& areas) {
    // Stays -1 only for an empty list, which callers must check before indexing. On a tie the
    // earlier area wins, because both passes compare strictly.
    qsizetype best = -1;
    std::int64_t best_overlap = 0;
    for (qsizetype i = 0; i < areas.size(); ++i) {
        const std::int64_t o = overlap(rect, areas[i]);
        if (o > best_overlap) {
            best_overlap = o;
            best = i;
        }
    }
    if (best >= 0) {
        return best;
    }
    std::int64_t best_gap = std::numeric_limits<std::int64_t>::max();
    for (qsizetype i = 0; i < areas.size(); ++i) {
        const std::int64_t g = gap(rect, areas[i]);
        if (g < best_gap) {
            best_gap = g;
            best = i;
        }
    }
    return best;
}

} // namespace

QRect fit_inside(QRect rect, const QRect& area) {
    if (area.isEmpty()) {
        return rect;
    }
    // Right and bottom go first so that left and top have the last word. A 1200 px wide rectangle
    // in an area from 0 to 999 first moves to left -200, then back to 0.
    if (rect.right() > area.right()) {
        rect.moveRight(area.right());
    }
    if (rect.bottom() > area.bottom()) {
        rect.moveBottom(area.bottom());
    }
    if (rect.left() < area.left()) {
        rect.moveLeft(area.left());
    }
    if (rect.top() < area.top()) {
        rect.moveTop(area.top());
    }
    return rect;
}

QPoint pull_onto_areas(QPoint position, QSize size, const QList<QRect>& areas) {
    const QRect rect(position, size);
    // One area must hold the whole window: one that straddles two screens is moved onto the one it
    // overlaps most.
    for (const QRect& area : areas) {
        if (area.contains(rect)) {
            return position;
        }
    }
    const qsizetype i = nearest(rect, areas);
    return i < 0 ? position : fit_inside(rect, areas[i]).topLeft();
}

// For a card at left 100 and 200 wide, the window starts at x 312. Only the width decides between
// the sides; fit_inside corrects a window that reaches below the area.
QPoint place_beside(const QRect& card, QSize size, const QRect& area) {
    const int y = std::max(area.isEmpty() ? 0 : area.top(), card.top() - 50);
    const QRect right(QPoint(card.left() + card.width() + 12, y), size);
    if (area.isEmpty()) {
        return right.topLeft();
    }
    if (right.right() <= area.right()) {
        return fit_inside(right, area).topLeft();
    }
    const QRect left(QPoint(card.left() - 12 - size.width(), y), size);
    if (left.left() >= area.left()) {
        return fit_inside(left, area).topLeft();
    }
    return fit_inside(right, area).topLeft();
}

// A window larger than its owner gets a negative offset and sticks out on both sides before the
// fit.
QPoint place_over(const QRect& owner, QSize size, const QRect& area) {
    QRect r(
        QPoint(owner.left() + (owner.width() - size.width()) / 2, owner.top() + (owner.height() - size.height()) / 2),
        size);
    return fit_inside(r, area).topLeft();
}

// Compares whole screen geometries, panels included, so a point over a panel still finds its
// screen. The areas keep the order of the screens, which makes the index valid for both lists.
QScreen* screen_for(const QRect& rect) {
    const QList<QScreen*> screens = QGuiApplication::screens();
    QList<QRect> areas;
    for (QScreen* s : screens) {
        areas << s->geometry();
    }
    const qsizetype i = nearest(rect, areas);
    return i < 0 ? QGuiApplication::primaryScreen() : screens[i];
}

QList<QRect> available_areas() {
    QList<QRect> areas;
    for (QScreen* s : QGuiApplication::screens()) {
        areas << s->availableGeometry();
    }
    return areas;
}

QRect available_area_for(const QWidget& widget) {
    // A child's own pos() is relative to its parent, so the top-level window is measured instead.
    const QWidget* window = widget.window();
    QScreen* screen = screen_for(QRect(window->pos(), window->size()));
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace tessivo::ui
