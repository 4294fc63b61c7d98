/*
 * Replaces the stock combo box painting: each paint measures the edit field, cuts the current
 * choice to fit it, lets the style draw frame and label, and puts a hand-drawn triangle on top.
 */
#include "ui/components/combo_box.h"

#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStylePainter>

namespace tessivo::ui {

ComboBox::ComboBox(QWidget* parent) : QComboBox(parent) {
    setProperty("elides_text", true);
}

void ComboBox::paintEvent(QPaintEvent*) {
    QStylePainter sp(this);
    QStyleOptionComboBox opt;
    initStyleOption(&opt);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, this);
    const QString full = opt.currentText;
    opt.currentText = fontMetrics().elidedText(full, Qt::ElideRight, field.width());
    // Updated on each paint, so it follows both the choice and the width; a choice that fits
    // clears it.
    setToolTip(opt.currentText == full ? QString() : full);
    sp.drawComplexControl(QStyle::CC_ComboBox, opt);
    sp.drawControl(QStyle::CE_ComboBoxLabel, opt);
    // Qt allows one active painter per widget, so this one ends before the next begins.
    sp.end();
    // The arrow, drawn over the arrow button.
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#ffffff"));
    // In a 100 by 30 box the centre is (88, 16) and the tip points down to (88, 18.5).
    const QPointF c(width() - 12.0, height() / 2.0 + 1.0);
    p.drawPolygon(QPolygonF{{c.x() - 4.0, c.y() - 2.5}, {c.x() + 4.0, c.y() - 2.5}, {c.x(), c.y() + 2.5}});
}

} // namespace tessivo::ui
