#pragma once

#include <QComboBox>

namespace tessivo::ui {

// A drop-down styled by its owner's style sheet that draws its own arrow (a
// style sheet cannot draw a triangle) and shortens a choice longer than its
// field with "…", offering the whole choice as its tooltip. GUI thread only.
class ComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit ComboBox(QWidget* parent = nullptr);

    // The style sheet rule that hides the style's own arrow; owners add it to theirs.
    static constexpr const char* NO_STYLE_ARROW = "QComboBox::down-arrow { image: none; width: 0; height: 0; }";

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace tessivo::ui
