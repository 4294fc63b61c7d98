#pragma once

#include "ui/components/popup_menu.h"

#include <QPointer>

#include <functional>

namespace tessivo::ui {

// The floating widget's right-click menu: the theme's popup menu that takes
// the application's input grab (it is a popup) but never the keyboard focus,
// and stays whole on the screen it opens on. A press outside it closes it and,
// 1 ms later, is delivered again as a left-button press to the program's own
// widget under that point, so one click both dismisses the menu and acts on
// what it hit. GUI thread only; deletes itself when closed.
class WidgetMenu : public PopupMenu {
    Q_OBJECT
public:
    static constexpr int REDELIVER_DELAY_MS = 1;

    explicit WidgetMenu(QWidget* owner, bool on_top = true);

    // Items run `action` after the menu has closed; every item is highlighted
    // under the pointer. A disabled item stays visible but greyed.
    QPushButton* add_item(const QString& text, std::function<void()> action, bool enabled = true);
    // Lays the menu out and shows it with its top-left corner at `global_pos`,
    // moved in where it would leave the screen.
    void popup(const QPoint& global_pos);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    static void _redeliver(const QPoint& global_pos, const QPointer<QWidget>& skip);
};

} // namespace tessivo::ui
