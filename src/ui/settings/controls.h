#pragma once

#include "ui/components/combo_box.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSlider>

#include <functional>
#include <map>
#include <string>
#include <vector>

// The small themed controls the settings window is built from. Each keeps its
// colours as named options ("fill", "hover", "text", "border", "knob", ...)
// so that the window's accent registry can set any of them later. GUI thread only.
namespace tessivo::ui::settings {

using ColourOptions = std::map<std::string, std::string, std::less<>>;

// A control whose colours are named options; restyle() applies them.
class Styled {
public:
    virtual ~Styled() = default;
    void set_colour(const std::string& option, const std::string& value);
    void set_colours(const ColourOptions& options);
    // The option's value, or "" when it was never set.
    std::string colour(std::string_view option) const;
    virtual void restyle() = 0;

protected:
    ColourOptions _colours;
};

class Button : public QPushButton, public Styled {
    Q_OBJECT
public:
    // Options: fill, hover, text, border (1 px when set), radius (number, default 6).
    Button(const QString& text, ColourOptions colours, QWidget* parent = nullptr, int width = 0, int height = 28);
    void restyle() override;
};

class Entry : public QLineEdit, public Styled {
    Q_OBJECT
public:
    // Options: fill, text, border.
    Entry(ColourOptions colours, QWidget* parent = nullptr, bool masked = false);
    void restyle() override;
    std::function<void()> on_focus_out;

protected:
    void focusOutEvent(QFocusEvent* event) override;
};

// An on/off switch: a rounded track with a round knob and a label to its
// right, wrapped onto more lines when the switch is narrower than the label.
class Switch : public QAbstractButton, public Styled {
    Q_OBJECT
public:
    // Options: knob, knob_hover, track (when on), text.
    Switch(const QString& text, bool on, ColourOptions colours, QWidget* parent = nullptr);
    void restyle() override { update(); }
    QSize sizeHint() const override;
    // A long label wraps onto more lines rather than widening the page.
    QSize minimumSizeHint() const override { return {44, 24}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool _hovered = false;
};

// A row of mutually exclusive segments. The selected segment takes the
// "selected" colour with white text, the others "unselected" with
// TEXT_SECONDARY text; a hovered unselected one "unselected_hover" with white text.
class Segmented : public QFrame, public Styled {
    Q_OBJECT
public:
    Segmented(const QStringList& values, ColourOptions colours, QWidget* parent = nullptr);
    QString get() const { return _value; }
    // Selects from code (no command runs).
    void set(const QString& value);
    // Selects as a click does: the command runs, then the colours are applied.
    void click(const QString& value);
    QPushButton* segment(const QString& value) const;
    void restyle() override;
    std::function<void(const QString&)> command;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _paint_segment(QPushButton* button, bool hovered);
    QString _value;
    std::vector<QPushButton*> _buttons;
};

class Dropdown : public ComboBox, public Styled {
    Q_OBJECT
public:
    // Options: fill, button (the arrow), button_hover, text. `command` runs
    // when the user (or choose()) picks a value.
    Dropdown(const QStringList& values, const QString& current, ColourOptions colours, QWidget* parent = nullptr);
    void restyle() override;
    void set_values(const QStringList& values);
    void choose(const QString& value);
    std::function<void(const QString&)> command;
};

// A plain frame with a fill, optional border and corner radius.
class Frame : public QFrame, public Styled {
    Q_OBJECT
public:
    // Options: fill, border; radius in pixels.
    Frame(ColourOptions colours, int radius = 0, QWidget* parent = nullptr);
    void restyle() override;

private:
    int _radius;
};

class Label : public QLabel, public Styled {
    Q_OBJECT
public:
    // Options: text, fill.
    Label(const QString& text, const QFont& font, ColourOptions colours, QWidget* parent = nullptr);
    void restyle() override;
};

class ProgressBar : public QProgressBar, public Styled {
    Q_OBJECT
public:
    static constexpr int STEPS = 1000;
    // Options: progress, fill.
    ProgressBar(ColourOptions colours, QWidget* parent = nullptr);
    void restyle() override;
    void set_fraction(double fraction);
    double fraction() const { return static_cast<double>(value()) / STEPS; }
};

// Horizontal slider over [from, to] in `steps` equal steps.
class Slider : public QSlider, public Styled {
    Q_OBJECT
public:
    // Options: knob, knob_hover, progress.
    Slider(double from, double to, int steps, double value, ColourOptions colours, QWidget* parent = nullptr);
    void restyle() override;
    double real_value() const;
    void set_real_value(double value);

private:
    double _from, _to;
};

class Radio : public QRadioButton, public Styled {
    Q_OBJECT
public:
    // Options: fill (the dot), hover, text.
    Radio(const QString& text, ColourOptions colours, QWidget* parent = nullptr);
    void restyle() override;
};

// A heading label: FONT_LABEL_BOLD in TEXT_PRIMARY.
Label* heading(const QString& text, QWidget* parent);
// A small note: FONT_SMALL in TEXT_SECONDARY, word-wrapped at `wrap` px when given.
Label* note(const QString& text, QWidget* parent, int wrap = 0);
// A list that scrolls up and down, never sideways, on a SURFACE panel with
// rounded corners; the widget holding its rows is given with setWidget().
QScrollArea* surface_list(QWidget* parent);

} // namespace tessivo::ui::settings
