#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Geometry of the per-day activity chart on its 388 × 52 px canvas. Pure functions.
namespace tessivo::ui::settings::chart {

inline constexpr int CANVAS_W = 388;
inline constexpr int CANVAS_H = 52;
inline constexpr int BASELINE = 48;
inline constexpr int MAX_BAR_H = 40;

inline constexpr std::array<std::pair<std::string_view, int>, 7> RANGES{{
    {"7d", 7},
    {"14d", 14},
    {"28d", 28},
    {"1M", 30},
    {"3M", 90},
    {"6M", 180},
    {"12M", 365},
}};

struct Bar {
    int x0 = 0, x1 = 0; // left and right edge
    int height = 0;     // from the baseline up
    std::string date;   // "%Y-%m-%d"
    std::int64_t count = 0;
};

// "%Y-%m-%d".
std::string iso_date(std::chrono::year_month_day day);
// "%b %d, %Y" with English month names ("Mar 05, 2025").
std::string long_date(std::chrono::year_month_day day);

// One bar per day from today − (days − 1) to today, oldest first.
std::vector<Bar> bars(const std::map<std::string, std::int64_t>& counts, int days, std::chrono::year_month_day today);

// The first bar (oldest first) with x0 <= x <= x1, or nullptr.
const Bar* bar_at(const std::vector<Bar>& bars, int x);
// "Mar 05, 2025 — 1 transcription"; "" when no bar is hit.
std::string click_label(const std::vector<Bar>& bars, int x);

} // namespace tessivo::ui::settings::chart
