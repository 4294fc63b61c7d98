#pragma once

#include <QFrame>
#include <QString>

#include <map>
#include <vector>

class QGridLayout;
class QPushButton;

namespace tessivo::ui::settings {

// Named tabs with their buttons in a grid of `columns` columns (so eight tabs
// make two rows) above one content cell that shows the current tab's frame.
// GUI thread only.
class TwoRowTabStrip : public QFrame {
    Q_OBJECT
public:
    static constexpr int TAB_HEIGHT = 40; // two lines of the small font
    explicit TwoRowTabStrip(QWidget* master, int columns = 4);

    // Creates the tab's content frame and its button; the first tab becomes current.
    QWidget* add(const QString& name);
    // The tab's content frame; std::out_of_range for a name never added.
    QWidget* tab(const QString& name) const;
    QString get() const { return _current; }
    // Makes `name` current; std::out_of_range for a name never added.
    void set(const QString& name);
    void refresh_colors();

    QPushButton* button(const QString& name) const;
    std::vector<QString> names() const { return _order; }

private:
    int _columns;
    QString _current;
    std::map<QString, QWidget*> _frames;
    std::map<QString, QPushButton*> _buttons;
    std::vector<QString> _order;
    QGridLayout* _nav_grid;
    QWidget* _content;
};

} // namespace tessivo::ui::settings
