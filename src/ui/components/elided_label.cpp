/*
 * Keeps the whole text apart from the text QLabel draws, and recomputes the drawn one whenever the
 * text, the size, the font or the style changes. Every such path ends in _update_shown.
 */
#include "ui/components/elided_label.h"

#include <QEvent>

namespace tessivo::ui {

ElidedLabel::ElidedLabel(const QString& text, QWidget* parent) : QLabel(parent), _full(text) {
    setProperty("elides_text", true);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
    _update_shown();
}

void ElidedLabel::set_full_text(const QString& text) {
    _full = text;
    _update_shown();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, QLabel::minimumSizeHint().height()};
}

// Measured from the whole text, because QLabel would measure the shortened one and the label could
// then never ask for its room back.
QSize ElidedLabel::sizeHint() const {
    const QMargins m = contentsMargins();
    return {fontMetrics().horizontalAdvance(_full) + m.left() + m.right() + 2 * margin(), QLabel::sizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    _update_shown();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        _update_shown();
    }
}

void ElidedLabel::_update_shown() {
    QString single = _full;
    single.replace('\n', ' ');
    const int room = contentsRect().width() - 2 * margin();
    // Without any room, as before the first layout, the text stays whole until a resize brings a
    // width.
    const QString shown = room > 0 ? fontMetrics().elidedText(single, Qt::ElideRight, room) : single;
    // Skipping an equal text avoids a needless layout request from within a resize.
    if (shown != text()) {
        setText(shown);
    }
    // The comparison is with the text before line breaks became spaces, so a multi-line text has a
    // tooltip even when it fits.
    setToolTip(shown == _full ? QString() : _full);
}

} // namespace tessivo::ui
