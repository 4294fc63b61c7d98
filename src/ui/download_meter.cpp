/*
 * Keeps the latest byte counts of a download and a short history of timed samples. update feeds
 * both, the speed is the slope between the oldest and the newest sample kept, and text combines
 * the figures for display.
 */
#include "ui/download_meter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace tessivo::ui {

namespace {

constexpr double MB = 1024.0 * 1024.0;
constexpr auto SPEED_WINDOW = std::chrono::seconds(4);
constexpr double MIN_SPEED_SPAN_SECS = 1.0;

} // namespace

void DownloadMeter::update(std::int64_t received, std::int64_t total, Clock::time_point now) {
    // Samples from before a restart would give a negative speed.
    if (received < _received) {
        _samples.clear(); // started over
    }
    _received = std::max<std::int64_t>(received, 0);
    _total = std::max<std::int64_t>(total, 0);
    _samples.emplace_back(now, _received);
    // Two samples always stay, so reports more than four seconds apart still give a speed.
    while (_samples.size() > 2 && now - _samples.front().first > SPEED_WINDOW) {
        _samples.pop_front();
    }
}

double DownloadMeter::fraction() const {
    if (_total <= 0) {
        return 0.0;
    }
    return std::clamp(static_cast<double>(_received) / static_cast<double>(_total), 0.0, 1.0);
}

double DownloadMeter::bytes_per_second() const {
    if (_samples.size() < 2) {
        return 0.0;
    }
    const double span = std::chrono::duration<double>(_samples.back().first - _samples.front().first).count();
    // Over a very short span one burst of data would show as a wild speed.
    if (span < MIN_SPEED_SPAN_SECS) {
        return 0.0;
    }
    return static_cast<double>(_samples.back().second - _samples.front().second) / span;
}

std::string DownloadMeter::megabytes(std::int64_t bytes) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / MB);
}

std::string DownloadMeter::text() const {
    std::string text = megabytes(_received);
    if (_total > 0) {
        // Rounding down keeps 99.9% at 99%, so 100% appears only once everything has arrived.
        text += fmt::format(" / {} ({}%)", megabytes(_total), static_cast<int>(std::floor(fraction() * 100.0)));
    }
    if (const double speed = bytes_per_second(); speed > 0.0) {
        text += fmt::format(" · {:.1f} MB/s", speed / MB);
    }
    return text;
}

} // namespace tessivo::ui
