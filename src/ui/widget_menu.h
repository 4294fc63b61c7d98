#pragma once

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <vector>

class QFrame;
class QVBoxLayout;

namespace tessivo::ui {

// The floating widget's right-click menu: a borderless top-level window that
// takes the application's input grab (it is a popup) but never the keyboard
// focus. A press outside it closes it and, 1 ms later, is delivered again as a
// left-button press to the program's own widget under that point, so one click
// both dismisses the menu and acts on what it hit. GUI thread only; deletes
// itself when closed.
class WidgetMenu : public QWidget {
    Q_OBJECT
public:
    static constexpr int REDELIVER_DELAY_MS = 1;

    explicit WidgetMenu(QWidget* owner, bool on_top = true);

    // Items run `action` after the menu has closed. A disabled item stays visible but greyed.
    QPushButton* add_item(const QString& text, std::function<void()> action, bool enabled = true);
    void add_separator();
    // Lays the menu out and shows it with its top-left corner at `global_pos`.
    void popup(const QPoint& global_pos);
    void choose(int index);
    const std::vector<QPushButton*>& items() const { return _items; }

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    static void _redeliver(const QPoint& global_pos, QPointer<QWidget> skip);

    QFrame* _panel;
    QVBoxLayout* _layout;
    std::vector<QPushButton*> _items;
    std::vector<std::function<void()>> _actions;
};

} // namespace tessivo::ui
