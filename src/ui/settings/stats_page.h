#pragma once

#include "ui/settings/controls.h"
#include "ui/settings/settings_page.h"
#include "ui/settings/stats_chart.h"

#include "core/change_notifier.h"

#include <array>

#include <map>
#include <vector>

class QGridLayout;

namespace tessivo::ui::settings {

// The chart canvas: draws the bars it is given, reports clicks and shows the
// hand pointer over bars with a count above 0.
class ActivityChart : public QWidget {
    Q_OBJECT
public:
    explicit ActivityChart(QWidget* parent);
    void set_bars(std::vector<chart::Bar> bars);
    const std::vector<chart::Bar>& bars() const { return _bars; }
    std::function<void(int x)> on_click;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    std::vector<chart::Bar> _bars;
};

// The Stats tab: counters since start-up and for all time, the per-day chart
// over a chosen range with a click-for-detail label, and the lifetime reset.
class StatsPage : public SettingsPage {
    Q_OBJECT
public:
    StatsPage(SettingsWindow& window, QWidget* parent);

    void refresh_accent() override;
    void set_chart_range(int days);
    void draw_chart();
    void on_chart_click(int x);
    void reset_stats();

    int chart_days() const { return _chart_days; }
    ActivityChart* chart() const { return _chart; }
    Label* detail_label() const { return _detail; }
    Button* range_button(int days) const { return _range_btns.at(days); }
    Button* reset_button() const { return _reset; }
    // The table's text by row and column (row 0 is the header).
    QString cell(int row, int column) const;

private:
    void _style_range_buttons();
    // Table and chart from one snapshot of the record, whenever it changes.
    void _show_record();

    int _chart_days = 7;
    std::map<int, Button*> _range_btns;
    ActivityChart* _chart = nullptr;
    Label* _detail = nullptr;
    Button* _reset = nullptr;
    QGridLayout* _grid = nullptr;
    std::array<std::array<Label*, 2>, 4> _values{}; // since start-up and all time, per row
    ChangeNotifier::Subscription _stats_subscription;
};

} // namespace tessivo::ui::settings
