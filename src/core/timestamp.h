#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// Local dates and times and their ISO 8601 text. Any thread.
namespace tessivo {

// A local date and time without a zone, to the microsecond.
using LocalTimestamp = std::chrono::local_time<std::chrono::microseconds>;

// The local time of a moment given in seconds since the epoch (plus
// `micros`). On Windows the system's time zone, as the taskbar clock shows
// it, whatever a TZ variable says; elsewhere the C library's local time.
LocalTimestamp local_time(std::time_t seconds, std::chrono::microseconds micros = {});

// The current local time.
LocalTimestamp local_now();

// Today's local date.
std::chrono::year_month_day local_today();

// YYYY-MM-DDTHH:MM:SS, followed by .ffffff only when the microseconds are not zero.
std::string format_timestamp(LocalTimestamp timestamp);

// A moment in UTC as YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00 (the fraction as above).
std::string format_utc_timestamp(std::chrono::system_clock::time_point when);

// Reads an ISO 8601 date or date-time (calendar or week date, extended or basic
// form, "T" or a space between date and time, optional fraction and zone; a
// zoned time is converted to local time). nullopt when the text is not one.
std::optional<LocalTimestamp> parse_timestamp(std::string_view text);

} // namespace tessivo
