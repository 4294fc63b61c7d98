/*
 * Paints a filled, optionally outlined box whose top and bottom corner pairs can each be round or
 * square. The setters store a value and request a repaint; the shape is worked out anew in each
 * paintEvent.
 */
#include "ui/components/rounded_card.h"

#include "ui/components/theme.h"

#include <QPainter>
#include <QPainterPath>

namespace tessivo::ui {

// The fill is copied from the theme here, so a later palette change reaches the card through
// set_fill. The translucent background leaves the area outside the corners unpainted.
RoundedCard::RoundedCard(QWidget* parent, int radius) : QWidget(parent), _fill(theme::bg()), _radius(radius) {
    setAttribute(Qt::WA_TranslucentBackground);
}

void RoundedCard::set_fill(const std::string& color) {
    _fill = color;
    update();
}

void RoundedCard::set_outline(const std::string& color, int width) {
    _outline = color;
    _outline_width = width;
    update();
}

void RoundedCard::set_radius(int radius) {
    _radius = radius;
    update();
}

void RoundedCard::set_rounded_corners(bool top, bool bottom) {
    _round_top = top;
    _round_bottom = bottom;
    update();
}

void RoundedCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The outline is drawn inside the widget's rectangle.
    const double inset = _outline_width / 2.0;
    // A pen is centred on its path, so the path moves in by half the width. With a 2 px outline
    // and radius 15, the path has inset 1 and radius 14, and the outer edge of the stroke is back
    // at 15.
    const QRectF box = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    const double r = std::max(0.0, _radius - inset);
    QPainterPath path;
    path.addRoundedRect(box, r, r);
    if (!_round_top || !_round_bottom) {
        // Square off the corners that are not rounded.
        const double half = box.height() / 2;
        // Each square half covers two rounded corners: in a box 20 px high, the top rectangle
        // spans the upper 10 px.
        QPainterPath square;
        if (!_round_top) {
            square.addRect(QRectF(box.left(), box.top(), box.width(), half));
        }
        if (!_round_bottom) {
            square.addRect(QRectF(box.left(), box.top() + half, box.width(), box.height() - half));
        }
        // Merging into one contour keeps the outline from also being stroked along the inner edges
        // of the rectangles.
        path = path.united(square).simplified();
    }
    p.setBrush(theme::qcolor(_fill));
    if (_outline_width > 0 && !_outline.empty()) {
        p.setPen(QPen(theme::qcolor(_outline), _outline_width));
    } else {
        p.setPen(Qt::NoPen);
    }
    p.drawPath(path);
}

} // namespace tessivo::ui
