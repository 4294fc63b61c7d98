#pragma once

#include <QFrame>
#include <QPushButton>

#include <functional>
#include <vector>

class QVBoxLayout;

namespace tessivo::ui {

struct PopupMenuOptions {
    // Whether the menu takes the keyboard focus when it opens. A menu of a
    // window that never takes the focus must not either: it would pull the
    // focus from the application the user is typing into.
    bool take_focus = true;
    bool on_top = true; // stays above other windows
};

// A small borderless menu in the theme's look: SURFACE background, a 1 px
// BORDER outline, flat full-width items and thin separators. It closes when an
// item is chosen or when the user clicks anywhere else. GUI thread only; it
// deletes itself when closed.
class PopupMenu : public QFrame {
    Q_OBJECT
public:
    explicit PopupMenu(QWidget* parent = nullptr, PopupMenuOptions options = {});

    // Items run `action` after the menu has closed. `hover`: also highlight
    // under the pointer (BORDER background, white text). A disabled item stays
    // visible, greyed, and cannot be chosen.
    QPushButton* add_item(const QString& text, std::function<void()> action, bool hover = false, bool enabled = true);
    void add_separator();

    // Lays the menu out and shows it with its top-left corner at `global_pos`.
    void popup(const QPoint& global_pos);

    const std::vector<QPushButton*>& items() const { return _items; }
    // Chooses an item as a click would.
    void choose(int index);

signals:
    void closed();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    PopupMenuOptions _options;
    QFrame* _panel;
    QVBoxLayout* _layout;
    std::vector<QPushButton*> _items;
    std::vector<std::function<void()>> _actions;
};

} // namespace tessivo::ui
