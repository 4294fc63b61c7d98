#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

// Where windows go: every window opens fully inside the available area (the
// screen minus panels and docks) of the screen the card is on, also with
// several screens. GUI thread only.
namespace tessivo::ui {

// `rect` moved by as little as possible so that it lies inside `area`; a
// rectangle larger than the area keeps its top-left corner on the area's.
QRect fit_inside(QRect rect, const QRect& area);

// A saved top-left corner for a window of `size`: unchanged when the window
// lies fully inside one of the areas, otherwise moved onto the area nearest
// to it (the one it overlaps most, or the closest one when it overlaps none).
QPoint pull_onto_areas(QPoint position, QSize size, const QList<QRect>& areas);

// The settings window beside the card: to the right of it, 12 px apart, and
// 50 px higher (never above the area's top). Where that does not fit, it goes
// to the card's left; where neither fits, it is moved inside the area.
QPoint place_beside(const QRect& card, QSize size, const QRect& area);

// A dialog centred over `owner` (a global rectangle), moved inside the area.
QPoint place_over(const QRect& owner, QSize size, const QRect& area);

// The screen holding most of `rect` (the nearest one when none holds any of it).
QScreen* screen_for(const QRect& rect);
// The available areas of all screens.
QList<QRect> available_areas();
// The available area of the screen holding most of `widget`'s window.
QRect available_area_for(const QWidget& widget);

} // namespace tessivo::ui
