/*
 * Shortens error messages for tight spaces and shows the whole message in a popup.
 * short_error_text cuts by punctuation and fit_lines by measured size, and neither needs the
 * popup. ErrorDetails builds its content in the constructor; show_near then sizes, places and
 * shows it.
 */
#include "ui/error_details.h"

#include "ui/components/theme.h"
#include "ui/window_placement.h"

#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace tessivo::ui {

using theme::qstr;

QString short_error_text(const QString& message) {
    QString text = message.trimmed();
    qsizetype cut = -1;
    // The earliest break wins, whichever mark it is: "Load failed (code 5): retry" is cut at " ("
    // and gives "Load failed…". A mark at position 0 is passed over, since nothing would be left
    // in front of it.
    for (const QString& mark : {QString(": "), QString(" ("), QString(". ")}) {
        const qsizetype at = text.indexOf(mark);
        if (at > 0 && (cut < 0 || at < cut)) {
            cut = at;
        }
    }
    if (cut < 0) {
        return text;
    }
    QString head = text.left(cut).trimmed();
    // Punctuation left at the cut goes, so that the ellipsis does not follow a full stop or comma.
    while (head.endsWith('.') || head.endsWith(',')) {
        head.chop(1);
    }
    return head.endsWith("…") ? head : head + "…";
}

QString fit_lines(const QFontMetrics& metrics, const QString& text, int width, int lines) {
    const auto fits = [&](const QString& t) {
        // The rectangle is far taller than needed, so wrapping is limited by width alone and the
        // height shows how many lines the text takes. The width is checked as well because a word
        // longer than the line cannot be wrapped and sticks out.
        const QRect r = metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, t);
        return r.height() <= lines * metrics.lineSpacing() && r.width() <= width;
    };
    if (fits(text)) {
        return text;
    }
    QStringList words = text.split(' ', Qt::SkipEmptyParts);
    // Drops one word at a time from the end and measures again with the ellipsis added. If only
    // two words of "Load failed, try again" fit, the comma goes too and the result is "Load
    // failed…".
    while (!words.isEmpty()) {
        words.removeLast();
        QString candidate = words.join(' ');
        while (candidate.endsWith('.') || candidate.endsWith(',') || candidate.endsWith(':')) {
            candidate.chop(1);
        }
        candidate += "…";
        if (fits(candidate)) {
            return candidate;
        }
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

ErrorDetails::ErrorDetails(QWidget* owner, const QString& message)
    : QFrame(owner, Qt::Popup | Qt::FramelessWindowHint) {
    // The popup deletes itself on close, so it must be created with new and its pointer is not
    // valid afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("errorDetails");
    setStyleSheet(
        QString("QFrame#errorDetails { background: %1; border: 1px solid %2; border-radius: 8px; }"
                "QLabel { background: transparent; }"
                "QPushButton { background: %3; color: %4; border: 1px solid %2; border-radius: 6px;"
                " padding: 2px 10px; }"
                "QPushButton:hover { background: %2; }")
            .arg(qstr(theme::bg()), qstr(theme::border()), qstr(theme::surface()), qstr(theme::text_primary())));
    setFixedWidth(WIDTH);
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(8);
    auto* title = new QLabel("Error details", this);
    title->setFont(theme::font_label_bold());
    title->setStyleSheet(QString("color: %1;").arg(qstr(theme::STATE_ERROR)));
    col->addWidget(title);
    _text = new QLabel(message, this);
    _text->setFont(theme::font_small());
    _text->setWordWrap(true);
    // Error messages can contain angle brackets; as plain text they are shown literally and not
    // read as markup.
    _text->setTextFormat(Qt::PlainText);
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _text->setStyleSheet(QString("color: %1;").arg(qstr(theme::text_primary())));
    col->addWidget(_text);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    _copy = new QPushButton("Copy", this);
    auto* close_button = new QPushButton("Close", this);
    for (QPushButton* b : {_copy, close_button}) {
        b->setFont(theme::font_small());
        b->setCursor(Qt::PointingHandCursor);
        b->setAutoDefault(false);
        buttons->addWidget(b);
    }
    // The lambda keeps its own copy of the message, since the parameter is gone when the button is
    // clicked. It copies the whole message, whatever part is selected.
    connect(_copy, &QPushButton::clicked, this, [message] { QApplication::clipboard()->setText(message); });
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
    col->addLayout(buttons);
}

void ErrorDetails::show_near(const QRect& anchor) {
    // The height depends on how the message wraps, so the size must be settled before size() is
    // used for placing.
    adjustSize();
    // QRect::bottom() is the last row inside the rectangle: with an anchor ending at row 99 the
    // popup starts at 103, leaving three rows free.
    QRect wanted(QPoint(anchor.left(), anchor.bottom() + 4), size());
    // Without a screen for the anchor the popup keeps the position below it, unadjusted.
    if (QScreen* screen = screen_for(anchor)) {
        const QRect area = screen->availableGeometry();
        if (wanted.bottom() > area.bottom()) {
            wanted.moveBottom(anchor.top() - 4); // above the card when there is no room below
        }
        // The move above looks only at the bottom edge, so the final fit comes after it.
        wanted = fit_inside(wanted, area);
    }
    move(wanted.topLeft());
    show();
}

} // namespace tessivo::ui
