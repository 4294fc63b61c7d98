#pragma once

#include <QFrame>
#include <QString>

class QFontMetrics;
class QLabel;
class QPushButton;

namespace tessivo::ui {

// The short form of an error message for a small row: its first clause (up
// to ": ", " (" or the end of the first sentence) followed by "…" when
// anything was left out, so "Model load failed: HTTP 404 from https://…"
// becomes "Model load failed…". A message without such a break stays whole.
QString short_error_text(const QString& message);

// `text` shortened with "…" at a word boundary until it fits `lines` lines of
// `width` pixels.
QString fit_lines(const QFontMetrics& metrics, const QString& text, int width, int lines);

// A small popup with the whole text of an error, selectable, with "Copy" and
// "Close". It closes on a click outside it. GUI thread only; deletes itself on close.
class ErrorDetails : public QFrame {
    Q_OBJECT
public:
    static constexpr int WIDTH = 320;

    ErrorDetails(QWidget* owner, const QString& message);
    // Shows it below `anchor` (a global rectangle), kept inside the screen's available area.
    void show_near(const QRect& anchor);

    QLabel* text_label() const { return _text; }
    QPushButton* copy_button() const { return _copy; }

private:
    QLabel* _text = nullptr;
    QPushButton* _copy = nullptr;
};

} // namespace tessivo::ui
