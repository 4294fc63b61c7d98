#pragma once

#include <QWidget>

#include <string>

namespace tessivo::ui {

// A painted rounded rectangle that other widgets sit on: the floating card
// (radius 15, 2 px BORDER outline), its title strip (top corners rounded,
// bottom square), banners and badges. Outside the rounded corners it paints
// nothing, so whatever lies beneath shows through. GUI thread only.
class RoundedCard : public QWidget {
    Q_OBJECT
public:
    explicit RoundedCard(QWidget* parent = nullptr, int radius = 15);

    void set_fill(const std::string& color);
    // Width 0: no outline.
    void set_outline(const std::string& color, int width);
    void set_radius(int radius);
    // Which corners are rounded (the title strip rounds only the top ones).
    void set_rounded_corners(bool top, bool bottom);

    int radius() const { return _radius; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string _fill;
    std::string _outline;
    int _outline_width = 0;
    int _radius;
    bool _round_top = true;
    bool _round_bottom = true;
};

} // namespace tessivo::ui
