/*
 * Draws the settings controls by turning each one's map of named colours into a Qt style sheet,
 * with theme colours or transparent filling in for options that are unset. Constructors store the
 * map first and then call restyle(), which rebuilds the whole sheet; the switch differs, painting
 * itself and reading its options at each repaint. Changing an option only alters the map, so
 * restyle() has to follow before the new colour shows. User actions leave through optional
 * callbacks, which are tested before the call, while setters meant for code leave those callbacks
 * alone.
 */
#include "ui/settings/controls.h"

#include "ui/components/theme.h"

#include <QEnterEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace tessivo::ui::settings {

using theme::qstr;

namespace {

// An option set to an empty string counts as unset here, because colour() returns "" in both
// cases.
QString col(const Styled& s, std::string_view option, const std::string& fallback = "transparent") {
    const std::string value = s.colour(option);
    return qstr(value.empty() ? fallback : value);
}

} // namespace

// Stores the value without redrawing, so several options can be changed before a single restyle().
void Styled::set_colour(const std::string& option, const std::string& value) {
    _colours[option] = value;
}

// Merges into the map: options that are not named keep their present values.
void Styled::set_colours(const ColourOptions& options) {
    for (const auto& [k, v] : options) {
        _colours[k] = v;
    }
}

// The map's transparent comparator lets find() take the string_view directly, without building a
// std::string for the lookup.
std::string Styled::colour(std::string_view option) const {
    auto it = _colours.find(option);
    return it == _colours.end() ? std::string() : it->second;
}

// A width or height of 0 or less leaves that dimension to the layout.
Button::Button(const QString& text, ColourOptions colours, QWidget* parent, int width, int height)
    : QPushButton(text, parent) {
    _colours = std::move(colours);
    setFont(theme::font_small());
    // Inside a QDialog, push buttons are auto-default, and Enter pressed in a text field could
    // then click one of them.
    setAutoDefault(false);
    setDefault(false);
    setCursor(Qt::PointingHandCursor);
    if (width > 0) {
        setFixedWidth(width);
    }
    if (height > 0) {
        setFixedHeight(height);
    }
    restyle();
}

// Without a "hover" option the hover rule repeats the fill, so the button keeps its look under the
// mouse. The radius is kept in the colour map as text and goes into the sheet unchecked, so it has
// to be a plain number such as "6". The disabled rule is told whether the button lacks a visible
// fill of its own.
void Button::restyle() {
    const std::string radius = colour("radius").empty() ? "6" : colour("radius");
    const QString border =
        colour("border").empty() ? QString("none") : QString("1px solid %1").arg(col(*this, "border"));
    setStyleSheet(QString("QPushButton { background: %1; color: %2; border: %3; border-radius: %4px; padding: 0 2px; }"
                          "QPushButton:hover { background: %5; }")
                      .arg(col(*this, "fill"), col(*this, "text", "#ffffff"), border, qstr(radius),
                           col(*this, "hover", colour("fill").empty() ? "transparent" : colour("fill"))) +
                  theme::disabled_button_rule(colour("fill").empty() || colour("fill") == "transparent"));
}

Entry::Entry(ColourOptions colours, QWidget* parent, bool masked) : QLineEdit(parent) {
    _colours = std::move(colours);
    setFont(theme::font_label());
    setFixedHeight(28);
    if (masked) {
        setEchoMode(QLineEdit::Password);
    }
    restyle();
}

// The border keeps its 2 px even when its colour is unset and therefore transparent, so giving it
// a colour later does not shift the text.
void Entry::restyle() {
    setStyleSheet(QString("QLineEdit { background: %1; color: %2; border: 2px solid %3; border-radius: 6px;"
                          " padding: 0 6px; selection-background-color: %4; }")
                      .arg(col(*this, "fill"), col(*this, "text", theme::text_primary()), col(*this, "border"),
                           qstr(theme::accent())));
}

// The base class goes first, so QLineEdit has finished its own focus handling by the time the
// callback reads or changes the field.
void Entry::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (on_focus_out) {
        on_focus_out();
    }
}

Switch::Switch(const QString& text, bool on, ColourOptions colours, QWidget* parent) : QAbstractButton(parent) {
    _colours = std::move(colours);
    setText(text);
    setCheckable(true);
    setChecked(on);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // Layouts consult heightForWidth() only for widgets whose policy carries this flag.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setFont(theme::font_small());
    setCursor(Qt::PointingHandCursor);
}

namespace {
// The track covers x from 1 to 37, which leaves a 7 px gap. minimumSizeHint() in the header
// repeats both constants as {44, 24}, so they have to change together.
constexpr int SWITCH_TEXT_X = 44; // the track and the gap after it
constexpr int SWITCH_H = 24;
} // namespace

// Asks for the label on one line plus 4 px to spare: a 100 px label gives 148 by 24.
QSize Switch::sizeHint() const {
    return {SWITCH_TEXT_X + fontMetrics().horizontalAdvance(text()) + 4, SWITCH_H};
}

// Measures the label wrapped into the space right of the track. The width is held to at least 1
// for switches narrower than 44 px, and the 100000 merely leaves the height unbounded. One line
// gives 24; with a 15 px font, text wrapped to 30 px gives 36.
int Switch::heightForWidth(int width) const {
    const QRect lines =
        fontMetrics().boundingRect(QRect(0, 0, std::max(1, width - SWITCH_TEXT_X), 100000), Qt::TextWordWrap, text());
    return lines.height() <= fontMetrics().height() ? SWITCH_H : lines.height() + 6;
}

void Switch::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    // Not every layout asks for the height at a width: ask for it here.
    const int wanted = heightForWidth(width());
    // A new minimum can trigger another resize that lands here again. The wanted height depends on
    // the width alone, so at the same width the second pass changes nothing and the cycle ends.
    if (minimumHeight() != wanted) {
        setMinimumHeight(wanted);
    }
}

void Switch::enterEvent(QEnterEvent* event) {
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void Switch::leaveEvent(QEvent* event) {
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The track beside the first line of the label.
    const double first_line = std::min(static_cast<double>(height()), static_cast<double>(SWITCH_H));
    // At the normal height of 24 the track's top is (24 - 18) / 2 = 3; a taller, wrapped switch
    // adds 3 and puts it at 6.
    const QRectF track(1, (first_line - 18) / 2.0 + (height() > SWITCH_H ? 3 : 0), 36, 18);
    const QColor off = theme::is_dark() ? QColor("#4a4a4a") : QColor("#c8c8c8");
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? theme::qcolor(colour("track").empty() ? theme::accent() : colour("track")) : off);
    p.drawRoundedRect(track, 9, 9);
    // The knob options matter only while the switch is off, since a checked switch has a white
    // knob.
    const std::string knob = _hovered && !colour("knob_hover").empty() ? colour("knob_hover") : colour("knob");
    p.setBrush(isChecked() ? QColor("#ffffff") : theme::qcolor(knob.empty() ? theme::accent() : knob));
    // The 14 px knob keeps 2 px from the track's end on either side: it starts at 37 - 16 = 21
    // when on and at 1 + 2 = 3 when off.
    const double kx = isChecked() ? track.right() - 16 : track.left() + 2;
    p.drawEllipse(QRectF(kx, track.top() + 2, 14, 14));
    p.setPen(theme::qcolor(colour("text").empty() ? theme::text_secondary() : colour("text")));
    p.setFont(font());
    p.drawText(QRect(SWITCH_TEXT_X, 0, width() - SWITCH_TEXT_X, height()),
               Qt::AlignVCenter | Qt::AlignLeft | Qt::TextWordWrap, text());
}

// The first value starts out selected without running the command; an empty list leaves no
// segments and an empty value.
Segmented::Segmented(const QStringList& values, ColourOptions colours, QWidget* parent) : QFrame(parent) {
    _colours = std::move(colours);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(2);
    for (const QString& value : values) {
        auto* b = new QPushButton(value, this);
        b->setFont(theme::font_small());
        b->setFixedHeight(26);
        b->setAutoDefault(false);
        b->setCursor(Qt::PointingHandCursor);
        // Hover colours depend on which segment is selected, so they are applied from
        // eventFilter() instead of a hover rule in the sheet.
        b->installEventFilter(this);
        connect(b, &QPushButton::clicked, this, [this, value] { click(value); });
        row->addWidget(b, 1);
        _buttons.push_back(b);
    }
    if (!values.isEmpty()) {
        _value = values.front();
    }
    restyle();
}

// Segments are identified by their text, so values need to be distinct: with duplicates this finds
// the first, and both would be painted as selected. Returns null for an unknown value.
QPushButton* Segmented::segment(const QString& value) const {
    for (auto* b : _buttons) {
        if (b->text() == value) {
            return b;
        }
    }
    return nullptr;
}

// The value is not checked against the segments; one that matches none leaves them all unselected.
void Segmented::set(const QString& value) {
    _value = value;
    restyle();
}

// The value is stored before the command runs, so get() already returns the new choice inside it.
// Painting comes last and so picks up colours the command changed, or another value it chose with
// set(). Clicking the selected segment runs the command again.
void Segmented::click(const QString& value) {
    _value = value;
    if (command) {
        command(value);
    }
    restyle();
}

// Selection wins over hover, whatever the caller passes.
void Segmented::_paint_segment(QPushButton* b, bool hovered) {
    const bool selected = b->text() == _value;
    QString fill, text;
    if (selected) {
        fill = col(*this, "selected", theme::accent());
        text = "#ffffff";
    } else if (hovered) {
        fill = col(*this, "unselected_hover", theme::border());
        text = "#ffffff";
    } else {
        fill = col(*this, "unselected", theme::surface());
        text = qstr(theme::text_secondary());
    }
    b->setStyleSheet(
        QString("QPushButton { background: %1; color: %2; border: none; border-radius: 5px; }").arg(fill, text));
}

void Segmented::restyle() {
    // The object name ties the background to this frame; a bare QFrame rule would also reach
    // frames nested inside it.
    setObjectName("segmented");
    setStyleSheet(
        QString("QFrame#segmented { background: %1; border-radius: 7px; }").arg(col(*this, "fill", theme::surface())));
    for (auto* b : _buttons) {
        _paint_segment(b, false);
    }
}

bool Segmented::eventFilter(QObject* watched, QEvent* event) {
    auto* b = qobject_cast<QPushButton*>(watched);
    if (b && (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
        _paint_segment(b, event->type() == QEvent::Enter && b->text() != _value);
    }
    // The event is only observed: the base class's answer is returned, so the button still handles
    // its own enter and leave.
    return QFrame::eventFilter(watched, event);
}

Dropdown::Dropdown(const QStringList& values, const QString& current, ColourOptions colours, QWidget* parent)
    : ComboBox(parent) {
    _colours = std::move(colours);
    // Long choices never widen the row; the field shortens them instead.
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    setMinimumContentsLength(8);
    setFont(theme::font_small());
    setFixedHeight(28);
    addItems(values);
    // A text that is not in the list leaves the first item selected.
    setCurrentText(current);
    // Qt emits activated for a user's pick and not for setCurrentIndex() or setCurrentText(), so
    // selecting from code does not run the command.
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (command) {
            command(itemText(index));
        }
    });
    restyle();
}

// Blocks signals so that listeners do not see the passing states while the list is emptied and
// refilled. The earlier selection is lost, so a caller that wants it back has to select it again.
void Dropdown::set_values(const QStringList& values) {
    const QSignalBlocker block(this);
    clear();
    addItems(values);
}

// Acts like a user's pick: setCurrentIndex() does not emit activated, so it is emitted by hand to
// run the command. The match is exact and case-sensitive, and an unknown value does nothing.
void Dropdown::choose(const QString& value) {
    const int index = findText(value);
    if (index >= 0) {
        setCurrentIndex(index);
        emit activated(index);
    }
}

// The popup list shares the field's fill and text colours and marks its selection with the arrow
// button's colour.
void Dropdown::restyle() {
    setStyleSheet(QString("QComboBox { background: %1; color: %2; border: none; border-radius: 7px; padding: 0 8px; }"
                          "QComboBox::drop-down { background: %3; width: 24px; border-top-right-radius: 7px;"
                          " border-bottom-right-radius: 7px; }"
                          "QComboBox::drop-down:hover { background: %4; }"
                          "%5"
                          "QComboBox QAbstractItemView { background: %1; color: %2; selection-background-color: %3; }")
                      .arg(col(*this, "fill", theme::surface()), col(*this, "text", theme::text_primary()),
                           col(*this, "button", theme::accent()), col(*this, "button_hover", theme::border()),
                           ComboBox::NO_STYLE_ARROW));
}

Frame::Frame(ColourOptions colours, int radius, QWidget* parent) : QFrame(parent), _radius(radius) {
    _colours = std::move(colours);
    // QLabel is itself a QFrame, so without this name in the selector the border and fill would
    // spread to labels inside the frame. Renaming the object drops its style.
    setObjectName("styledFrame");
    restyle();
}

void Frame::restyle() {
    const QString border =
        colour("border").empty() ? QString("none") : QString("1px solid %1").arg(col(*this, "border"));
    setStyleSheet(QString("QFrame#styledFrame { background: %1; border: %2; border-radius: %3px; }")
                      .arg(col(*this, "fill"), border)
                      .arg(_radius));
}

Label::Label(const QString& text, const QFont& font, ColourOptions colours, QWidget* parent) : QLabel(text, parent) {
    _colours = std::move(colours);
    setFont(font);
    restyle();
}

void Label::restyle() {
    setStyleSheet(QString("QLabel { color: %1; background: %2; }")
                      .arg(col(*this, "text", theme::text_primary()), col(*this, "fill")));
}

ProgressBar::ProgressBar(ColourOptions colours, QWidget* parent) : QProgressBar(parent) {
    _colours = std::move(colours);
    // The bar works in whole steps, so a fraction is kept to the nearest thousandth.
    setRange(0, STEPS);
    setValue(0);
    setTextVisible(false);
    setFixedHeight(8);
    restyle();
}

// Values outside 0 to 1 are clamped: 0.2504 becomes step 250, which fraction() reads back as 0.25,
// and 1.7 fills the bar.
void ProgressBar::set_fraction(double fraction) {
    setValue(static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * STEPS)));
}

void ProgressBar::restyle() {
    setStyleSheet(QString("QProgressBar { background: %1; border: none; border-radius: 4px; }"
                          "QProgressBar::chunk { background: %2; border-radius: 4px; }")
                      .arg(col(*this, "fill", theme::surface()), col(*this, "progress", theme::accent())));
}

// The range has to be set before the value, because set_real_value() scales by maximum(). Both
// conversions divide, so steps must be above zero and the two ends must differ.
Slider::Slider(double from, double to, int steps, double value, ColourOptions colours, QWidget* parent)
    : QSlider(Qt::Horizontal, parent), _from(from), _to(to) {
    _colours = std::move(colours);
    setRange(0, steps);
    setSingleStep(1);
    setPageStep(1);
    set_real_value(value);
    restyle();
}

// The double factor comes first, so the division keeps its fraction. From 0.5 to 2.0 in 15 steps,
// position 5 gives 0.5 + 1.5 * 5 / 15 = 1.0.
double Slider::real_value() const {
    return _from + (_to - _from) * value() / maximum();
}

// Rounds to the nearest step without emitting valueChanged. On that same slider 1.04 maps to 5.4,
// hence step 5, and reads back as 1.0; values beyond the ends stop at the first or last step.
void Slider::set_real_value(double value) {
    const QSignalBlocker block(this);
    setValue(static_cast<int>(std::lround((value - _from) / (_to - _from) * maximum())));
}

// The handle's -5 px margins extend the 6 px groove height to 16, which with the 16 px width and 8
// px radius makes a circle.
void Slider::restyle() {
    setStyleSheet(
        QString("QSlider::groove:horizontal { height: 6px; background: %1; border-radius: 3px; }"
                "QSlider::sub-page:horizontal { background: %2; border-radius: 3px; }"
                "QSlider::handle:horizontal { background: %3; width: 16px; margin: -5px 0; border-radius: 8px; }"
                "QSlider::handle:horizontal:hover { background: %4; }")
            .arg(qstr(theme::is_dark() ? "#4a4a4a" : "#c8c8c8"), col(*this, "progress", theme::accent()),
                 col(*this, "knob", theme::accent()), col(*this, "knob_hover", theme::accent())));
}

Radio::Radio(const QString& text, ColourOptions colours, QWidget* parent) : QRadioButton(text, parent) {
    _colours = std::move(colours);
    setFont(theme::font_label());
    setCursor(Qt::PointingHandCursor);
    restyle();
}

// The ring and the checked dot share the "fill" colour, while hovering recolours only the ring.
void Radio::restyle() {
    setStyleSheet(QString("QRadioButton { color: %1; background: transparent; spacing: 8px; }"
                          "QRadioButton::indicator { width: 14px; height: 14px; border-radius: 8px;"
                          " border: 2px solid %2; background: transparent; }"
                          "QRadioButton::indicator:hover { border-color: %3; }"
                          "QRadioButton::indicator:checked { background: %2; }")
                      .arg(col(*this, "text", theme::text_primary()), col(*this, "fill", theme::accent()),
                           col(*this, "hover", theme::border())));
}

// The theme colour is stored as an option here, so a later restyle() repeats it; following a theme
// change takes set_colour() first. The same holds for note().
Label* heading(const QString& text, QWidget* parent) {
    return new Label(text, theme::font_label_bold(), {{"text", theme::text_primary()}}, parent);
}

Label* note(const QString& text, QWidget* parent, int wrap) {
    auto* label = new Label(text, theme::font_small(), {{"text", theme::text_secondary()}}, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The wrap width is an upper limit, so a narrower layout wraps the text sooner.
    if (wrap > 0) {
        label->setWordWrap(true);
        label->setMaximumWidth(wrap);
    }
    return label;
}

QScrollArea* surface_list(QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    // Lets the inner widget follow the viewport's width, which matters because there is no
    // sideways scroll bar to reach wider rows.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The surface colour is read once, at creation: a QScrollArea has no restyle() to refresh it.
    scroll->setStyleSheet(QString("QScrollArea { background: %1; border-radius: 6px; }").arg(qstr(theme::surface())));
    return scroll;
}

} // namespace tessivo::ui::settings
