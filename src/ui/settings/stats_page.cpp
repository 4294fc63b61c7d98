/*
 * Shows the session and lifetime figures in a grid, with a clickable bar chart of daily activity
 * below them. With a shared record, the constructor builds the value labels, range buttons and
 * chart, fills them through _show_record() and subscribes it to the record's changes; without one,
 * it shows only placeholders and the reset button. The selected range lives in _chart_days, which
 * both the button styling and the chart drawing read. Clicks on the chart come back through
 * on_click and end as a caption in _detail.
 */
#include "ui/settings/stats_page.h"

#include "ui/components/theme.h"
#include "ui/live_updates.h"
#include "ui/settings/settings_window.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>

#include <cmath>

namespace tessivo::ui::settings {

ActivityChart::ActivityChart(QWidget* parent) : QWidget(parent) {
    setFixedSize(chart::CANVAS_W, chart::CANVAS_H);
    // Without tracking, Qt sends move events only while a button is held, and the cursor would not
    // change on plain hover.
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
}

void ActivityChart::set_bars(std::vector<chart::Bar> bars) {
    _bars = std::move(bars);
    update();
}

// Reads the theme colours on every paint, so a repaint is enough to pick up a new accent.
void ActivityChart::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), theme::qcolor(theme::bg()));
    const QColor accent = theme::qcolor(theme::accent());
    for (const auto& bar : _bars) {
        // QRect built from two points includes both corners, hence the minus ones: x0 = 8 and x1 =
        // 59 fill pixels 8 to 58, and a height of 40 fills rows 8 to 47.
        p.fillRect(QRect(QPoint(bar.x0, chart::BASELINE - bar.height), QPoint(bar.x1 - 1, chart::BASELINE - 1)),
                   accent);
    }
}

void ActivityChart::mousePressEvent(QMouseEvent* event) {
    if (on_click) {
        on_click(static_cast<int>(event->position().x()));
    }
}

void ActivityChart::mouseMoveEvent(QMouseEvent* event) {
    const chart::Bar* bar = chart::bar_at(_bars, static_cast<int>(event->position().x()));
    // Days without a count keep the arrow, although pressing on their bar still produces a
    // caption.
    setCursor(bar && bar->count > 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

StatsPage::StatsPage(SettingsWindow& window, QWidget* parent) : SettingsPage(window, parent) {
    const auto& shared = _window.stats();
    _grid = new QGridLayout(this);
    _grid->setContentsMargins(8, 12, 8, 0);
    _grid->setHorizontalSpacing(0);
    _grid->setVerticalSpacing(0);
    for (int c = 0; c < 3; ++c) {
        _grid->setColumnStretch(c, 1);
    }
    // Builds one table cell and places it in the grid. Only the outer columns get a side margin,
    // so the fills of neighbouring cells meet and a shaded row reads as one band.
    auto cell_label = [this](const QString& text, const QFont& font, const std::string& colour, int row, int column,
                             Qt::Alignment align, const std::string& fill = "transparent") {
        auto* label = new Label(text, font, {{"text", colour}, {"fill", fill}}, this);
        label->setAlignment(align | Qt::AlignVCenter);
        label->setContentsMargins(column == 0 ? 6 : 0, 6, column == 2 ? 6 : 0, 6);
        _grid->addWidget(label, row, column);
        return label;
    };
    cell_label("", theme::font_label_bold(), theme::text_primary(), 0, 0, Qt::AlignLeft);
    auto* session = cell_label("Session", theme::font_label_bold(), theme::accent(), 0, 1, Qt::AlignRight);
    // The colour passed at creation is only the current accent; registering the label lets it
    // follow later changes.
    _window.register_accent(session, {{"text", "ACCENT"}});
    cell_label("All Time", theme::font_label_bold(), theme::text_secondary(), 0, 2, Qt::AlignRight);

    // Row for the reset button: 2 follows the single placeholder row, and the branch with a record
    // moves it to 9, below the caption in row 8.
    int reset_row = 2;
    if (shared) {
        const QString names[] = {"Transcriptions", "Words dictated", "Audio recorded", "Errors"};
        for (int r = 1; r <= 4; ++r) {
            const std::string fill = r % 2 == 0 ? theme::surface() : std::string("transparent");
            cell_label(names[r - 1], theme::font_label(), theme::text_primary(), r, 0, Qt::AlignLeft, fill);
            auto* value = cell_label("", theme::font_label(), theme::accent(), r, 1, Qt::AlignRight, fill);
            _window.register_accent(value, {{"text", "ACCENT"}});
            auto* total = cell_label("", theme::font_label(), theme::text_secondary(), r, 2, Qt::AlignRight, fill);
            // Table row r is stored at index r - 1, the order in which _show_record() writes its
            // figures.
            _values[static_cast<std::size_t>(r - 1)] = {value, total};
        }
        auto* activity = note("Activity", this);
        activity->setContentsMargins(0, 12, 0, 2);
        _grid->addWidget(activity, 5, 0, 1, 3);
        auto* ranges = new QWidget(this);
        auto* range_row = new QHBoxLayout(ranges);
        range_row->setContentsMargins(0, 0, 0, 4);
        range_row->setSpacing(4);
        for (const auto& [label, days] : chart::RANGES) {
            auto* b = new Button(QString::fromUtf8(label.data(), static_cast<int>(label.size())),
                                 {{"text", theme::text_primary()}, {"radius", "4"}}, ranges, 36, 20);
            // A plain copy for the lambda to capture, since not every compiler accepts capturing a
            // structured binding.
            const int d = days;
            connect(b, &QPushButton::clicked, this, [this, d] { set_chart_range(d); });
            range_row->addWidget(b);
            _range_btns[days] = b;
        }
        range_row->addStretch(1);
        _grid->addWidget(ranges, 6, 0, 1, 3);
        _chart = new ActivityChart(this);
        _chart->on_click = [this](int x) { on_chart_click(x); };
        _grid->addWidget(_chart, 7, 0, 1, 3, Qt::AlignLeft);
        _detail = new Label("", theme::font_small(), {{"text", theme::accent()}}, this);
        _detail->setContentsMargins(0, 2, 0, 0);
        _window.register_accent(_detail, {{"text", "ACCENT"}});
        _grid->addWidget(_detail, 8, 0, 1, 3);
        // Styling and filling come after the buttons, value labels and chart exist, because both
        // calls use them without null checks. The subscription follows, so the page is already
        // complete when a change arrives.
        _style_range_buttons();
        _show_record();
        _stats_subscription = follow_on_gui_thread(shared->changes, this, [this] { _show_record(); });
        reset_row = 9;
    } else {
        cell_label("No data", theme::font_label(), theme::text_primary(), 1, 0, Qt::AlignLeft);
        cell_label("—", theme::font_label(), theme::accent(), 1, 1, Qt::AlignRight);
        cell_label("—", theme::font_label(), theme::text_secondary(), 1, 2, Qt::AlignRight);
    }
    auto* holder = new QWidget(this);
    auto* holder_row = new QVBoxLayout(holder);
    holder_row->setContentsMargins(0, 16, 0, 8);
    _reset = outlined_button("Reset Lifetime Stats", holder, 150);
    connect(_reset, &QPushButton::clicked, this, &StatsPage::reset_stats);
    holder_row->addWidget(_reset, 0, Qt::AlignLeft);
    _grid->addWidget(holder, reset_row, 0, 1, 3);
    // The empty row below the button takes the spare height, which keeps the table packed at the
    // top.
    _grid->setRowStretch(reset_row + 1, 1);
}

// Reads back the text shown at a grid position; an empty position or a widget that is not a QLabel
// gives an empty string.
QString StatsPage::cell(int row, int column) const {
    QLayoutItem* item = _grid->itemAtPosition(row, column);
    auto* label = item ? qobject_cast<QLabel*>(item->widget()) : nullptr;
    return label ? label->text() : QString();
}

// Requires a shared record. The figures and the chart come from one snapshot, so they agree with
// each other even if the record changes meanwhile.
void StatsPage::_show_record() {
    const Stats s = _window.stats()->snapshot();
    const auto count = [](std::int64_t v) { return QString::number(v); };
    // Rounds to whole seconds; in the default rounding mode halves go to the even number, so 2.5
    // shows "2s" and 3.5 shows "4s".
    const auto secs = [](double v) { return QString::number(static_cast<long long>(std::nearbyint(v))) + "s"; };
    const std::array<std::array<QString, 2>, 4> rows{{
        {count(s.session_transcriptions), count(s.total_transcriptions)},
        {count(s.session_words), count(s.total_words)},
        {secs(s.session_audio_secs), secs(s.total_audio_secs)},
        {count(s.session_errors), count(s.total_errors)},
    }};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        _values[r][0]->setText(rows[r][0]);
        _values[r][1]->setText(rows[r][1]);
    }
    _chart->set_bars(chart::bars(s.daily_counts, _chart_days, _window.services().today()));
}

void StatsPage::_style_range_buttons() {
    for (auto& [days, button] : _range_btns) {
        button->set_colour("fill", days == _chart_days ? theme::accent() : theme::surface());
        button->set_colour("hover", theme::border());
        button->restyle();
    }
}

// The range buttons and the chart are not in the window's accent registry, so they are recoloured
// here. Without a chart there are no range buttons either, and nothing is done.
void StatsPage::refresh_accent() {
    if (!_chart) {
        return;
    }
    _style_range_buttons();
    draw_chart();
}

void StatsPage::set_chart_range(int days) {
    // Set first, because the styling and the drawing below both read it. The caption is cleared
    // since it described a bar of the previous range.
    _chart_days = days;
    _style_range_buttons();
    _detail->setText("");
    draw_chart();
}

// Redraws only the chart, from a fresh snapshot, and leaves the table figures alone.
void StatsPage::draw_chart() {
    if (!_chart) {
        return;
    }
    const auto& shared = _window.stats();
    const std::map<std::string, std::int64_t> counts =
        shared ? shared->snapshot().daily_counts : std::map<std::string, std::int64_t>{};
    _chart->set_bars(chart::bars(counts, _chart_days, _window.services().today()));
}

void StatsPage::on_chart_click(int x) {
    // A press beside the bars or in a gap yields an empty label, which clears the previous
    // caption.
    _detail->setText(QString::fromStdString(chart::click_label(_chart->bars(), x)));
}

void StatsPage::reset_stats() {
    const SettingsServices& services = _window.services();
    // Anything but a yes leaves the record untouched.
    if (!services.ask_yes_no(&_window, "Reset Stats", "Reset all lifetime stats? This cannot be undone.")) {
        return;
    }
    if (const auto& shared = _window.stats()) {
        // Reset comes before save so that the cleared totals are what gets saved. The labels are
        // not touched here; they are rewritten when the record's change subscription runs
        // _show_record().
        shared->reset_lifetime();
        shared->save();
    }
    services.message(&_window, "info", "Stats Reset", "Lifetime stats have been reset.");
}

} // namespace tessivo::ui::settings
