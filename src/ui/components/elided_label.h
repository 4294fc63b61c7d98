#pragma once

#include <QLabel>

namespace tessivo::ui {

// A one-line label that shortens its text with "…" to the width it is given
// and then offers the whole text as its tooltip. It never asks for more width
// than its minimum, so a long text cannot widen its row. `text()` returns the
// text as shown; `full_text()` the whole one. GUI thread only.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);

    void set_full_text(const QString& text);
    const QString& full_text() const { return _full; }
    bool elided() const { return text() != _full; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _update_shown();
    QString _full;
};

} // namespace tessivo::ui
