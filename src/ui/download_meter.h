#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace tessivo::ui {

// Turns a download's (received, total) reports into what is shown under its
// bar: megabytes done and expected, the percentage and the speed over the
// last few seconds. Plain data, one per running download.
class DownloadMeter {
public:
    using Clock = std::chrono::steady_clock;

    void update(std::int64_t received, std::int64_t total, Clock::time_point now = Clock::now());

    std::int64_t received() const { return _received; }
    std::int64_t total() const { return _total; }
    // 0..1; 0 while the size is unknown.
    double fraction() const;
    // Bytes a second over the last seconds; 0 until a second has been seen.
    double bytes_per_second() const;
    // "12.3 MB / 145.0 MB (8%) · 3.1 MB/s"; without the speed until it is known,
    // "12.3 MB" alone while the size is unknown.
    std::string text() const;

    static std::string megabytes(std::int64_t bytes);

private:
    std::int64_t _received = 0;
    std::int64_t _total = 0;
    std::deque<std::pair<Clock::time_point, std::int64_t>> _samples;
};

} // namespace tessivo::ui
