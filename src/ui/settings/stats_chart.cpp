/*
 * Turns a map of per-day counts into bar rectangles and turns a clicked x back into a caption.
 * bars() looks up each day by its iso_date text, and click_label() finds a bar through bar_at(),
 * then parses that same text again for long_date(). No state is kept between calls.
 */
#include "ui/settings/stats_chart.h"

#include <algorithm>
#include <cstdio>

namespace tessivo::ui::settings::chart {

using namespace std::chrono;

std::string iso_date(year_month_day day) {
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(day.year()), static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
    return text;
}

std::string long_date(year_month_day day) {
    // Indexed by month minus one, so the date must hold a month from 1 to 12.
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[24];
    std::snprintf(text, sizeof text, "%s %02u, %04d", MONTHS[static_cast<unsigned>(day.month()) - 1],
                  static_cast<unsigned>(day.day()), static_cast<int>(day.year()));
    return text;
}

// Needs days of at least 1, because the bar width is divided by it.
std::vector<Bar> bars(const std::map<std::string, std::int64_t>& counts, int days, year_month_day today) {
    std::vector<Bar> out;
    const sys_days last{today};
    std::vector<std::pair<std::string, std::int64_t>> values;
    std::int64_t max = 0;
    for (int i = 0; i < days; ++i) {
        // Subtracting on sys_days carries across month and year ends: 2 March 2025 minus 3 days
        // gives "2025-02-27".
        const std::string date = iso_date(year_month_day{last - std::chrono::days(days - 1 - i)});
        auto it = counts.find(date);
        const std::int64_t count = it == counts.end() ? 0 : it->second;
        max = std::max(max, count);
        values.emplace_back(date, count);
    }
    // Keeps the height division below valid when no day has a count.
    if (max == 0) {
        max = 1;
    }
    const int gap = days <= 28 ? 2 : days <= 90 ? 1 : 0;
    // For 7 days: (388 - 16 - 12) / 7 = 51 px, so the last bar spans 326 to 377.
    const int width = std::max(1, (CANVAS_W - 16 - gap * (days - 1)) / days);
    for (int i = 0; i < days; ++i) {
        Bar bar;
        bar.count = values[static_cast<std::size_t>(i)].second;
        bar.date = values[static_cast<std::size_t>(i)].first;
        // Empty days still show a 2 px stub.
        bar.height = static_cast<int>(std::max<std::int64_t>(2, bar.count * MAX_BAR_H / max));
        bar.x0 = 8 + i * (width + gap);
        bar.x1 = bar.x0 + width;
        out.push_back(std::move(bar));
    }
    return out;
}

const Bar* bar_at(const std::vector<Bar>& bars, int x) {
    for (const auto& bar : bars) {
        if (bar.x0 <= x && x <= bar.x1) {
            return &bar;
        }
    }
    return nullptr;
}

std::string click_label(const std::vector<Bar>& bars, int x) {
    const Bar* bar = bar_at(bars, x);
    if (!bar) {
        return "";
    }
    int y = 0;
    unsigned m = 0, d = 0;
    // NOLINTNEXTLINE(cert-err34-c): the bar's own "YYYY-MM-DD"; the count says whether it was read
    if (std::sscanf(bar->date.c_str(), "%d-%u-%u", &y, &m, &d) != 3) {
        return "";
    }
    return long_date(year_month_day{year(y), month(m), day(d)}) + " — " + std::to_string(bar->count) +
           (bar->count == 1 ? " transcription" : " transcriptions");
}

} // namespace tessivo::ui::settings::chart
