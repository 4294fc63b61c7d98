/*
 * Reads and writes ISO 8601 text and converts moments to local time. parse_timestamp runs one
 * Scanner through parse_date, parse_time and parse_zone in that order; each takes its characters
 * off the front and leaves the rest to the next, so leftover text shows up only in the final
 * done() check. Text with a zone goes on through local_time, the conversion local_now uses as
 * well. Formatting splits a timestamp into day and time of day, and the UTC form reuses the local
 * one with a fixed suffix.
 */
#include "core/timestamp.h"

#include <fmt/format.h>

#include <ctime>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tessivo {

namespace chr = std::chrono;

namespace {

// A cursor over the text being parsed.
class Scanner {
public:
    explicit Scanner(std::string_view text) : _text(text) {}
    bool done() const { return _pos == _text.size(); }
    bool peek(char c) const { return _pos < _text.size() && _text[_pos] == c; }
    bool eat(char c) {
        if (!peek(c)) {
            return false;
        }
        ++_pos;
        return true;
    }
    bool peek_digit() const { return _pos < _text.size() && _text[_pos] >= '0' && _text[_pos] <= '9'; }
    // Exactly `count` digits.
    std::optional<int> digits(int count) {
        // Does not step back on failure: digits read before the gap stay consumed, so a caller
        // gives up on nullopt rather than trying another form. The counts used here are 1, 2 and
        // 4, far from overflowing an int.
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (!peek_digit()) {
                return std::nullopt;
            }
            value = value * 10 + (_text[_pos++] - '0');
        }
        return value;
    }
    char next() { return _pos < _text.size() ? _text[_pos++] : '\0'; }

private:
    std::string_view _text;
    std::size_t _pos = 0;
};

std::optional<chr::local_days> parse_date(Scanner& s) {
    auto year = s.digits(4);
    if (!year) {
        return std::nullopt;
    }
    // The hyphen after the year settles the form for the whole date: "2024-05-01" must have the
    // second hyphen, "20240501" must not.
    const bool extended = s.eat('-');
    if (s.eat('W')) {
        auto week = s.digits(2);
        int weekday = 1;
        if (!week || *week < 1 || *week > 53) {
            return std::nullopt;
        }
        // The weekday may be left out and is then Monday. In the basic form a following digit
        // announces it, so "2024W05" and "2024W053" both parse.
        if (extended ? s.eat('-') : s.peek_digit()) {
            auto d = s.digits(1);
            if (!d || *d < 1 || *d > 7) {
                return std::nullopt;
            }
            weekday = *d;
        }
        // ISO week 1 is the week holding 4 January. For "2024-W05-3", 4 January 2024 is a
        // Thursday, so the Monday is 1 January; adding 4 * 7 + 2 = 30 days gives 31 January.
        chr::sys_days jan4{chr::year{*year} / chr::January / 4};
        auto monday = jan4 - chr::days{chr::weekday{jan4}.iso_encoding() - 1};
        auto date = monday + chr::days{(*week - 1) * 7 + (weekday - 1)};
        // Week 53 is accepted only if it starts before week 1 of the next year. For 2024 that week
        // starts on 30 December, which is also where "2024-W53-1" lands, so it is refused.
        chr::sys_days next_jan4{chr::year{*year + 1} / chr::January / 4};
        auto next_monday = next_jan4 - chr::days{chr::weekday{next_jan4}.iso_encoding() - 1};
        if (date >= next_monday) {
            return std::nullopt; // a year without a 53rd week
        }
        return chr::local_days{date.time_since_epoch()};
    }
    auto month = s.digits(2);
    if (!month || (extended && !s.eat('-'))) {
        return std::nullopt;
    }
    auto day = s.digits(2);
    if (!day) {
        return std::nullopt;
    }
    chr::year_month_day ymd{chr::year{*year}, chr::month{static_cast<unsigned>(*month)},
                            chr::day{static_cast<unsigned>(*day)}};
    // Catches what the digit counts let through, such as month 13 or 30 February.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    return chr::local_days{ymd};
}

// HH[:MM[:SS[.fff]]] or HH[MM[SS[.fff]]]; returns the time of day.
std::optional<chr::microseconds> parse_time(Scanner& s) {
    auto hour = s.digits(2);
    if (!hour || *hour > 23) {
        return std::nullopt;
    }
    chr::microseconds value = chr::hours{*hour};
    // Only peeks, since part eats the colon itself before each field.
    const bool extended = s.peek(':');
    // Reads the next two-digit field. It has three outcomes: the value, -1 when the text has no
    // further field, and nullopt when a field is started but malformed or over the limit. A mixed
    // form such as "10:1530" stops after 10:15, and the leftover "30" fails the done() check in
    // parse_timestamp.
    auto part = [&](int limit) -> std::optional<int> {
        if (extended ? !s.eat(':') : !s.peek_digit()) {
            return -1;
        }
        auto v = s.digits(2);
        if (!v || *v > limit) {
            return std::nullopt;
        }
        return v;
    };
    auto minute = part(59);
    if (!minute) {
        return std::nullopt;
    }
    if (*minute < 0) {
        return value;
    }
    value += chr::minutes{*minute};
    auto second = part(59);
    if (!second) {
        return std::nullopt;
    }
    if (*second < 0) {
        return value;
    }
    value += chr::seconds{*second};
    if (s.eat('.') || s.eat(',')) {
        if (!s.peek_digit()) {
            return std::nullopt;
        }
        // Scales the fraction to six digits: ".5" gives 5 and is multiplied by ten five times to
        // 500000. Digits after the sixth are consumed but cut off without rounding, so ".1234567"
        // gives 123456.
        int micros = 0;
        int count = 0;
        while (s.peek_digit()) {
            int d = s.next() - '0';
            if (count < 6) {
                micros = micros * 10 + d;
            }
            ++count;
        }
        for (; count < 6; ++count) {
            micros *= 10;
        }
        value += chr::microseconds{micros};
    }
    return value;
}

// Z, +HH, +HH:MM, +HHMM (and -); the offset east of UTC. nullopt: no zone
// given; throws nothing, reports a malformed zone through `bad`.
std::optional<chr::seconds> parse_zone(Scanner& s, bool& bad) {
    if (s.eat('Z') || s.eat('z')) {
        return chr::seconds{0};
    }
    int sign = s.eat('+') ? 1 : (s.eat('-') ? -1 : 0);
    if (sign == 0) {
        return std::nullopt;
    }
    auto hours = s.digits(2);
    int minutes = 0;
    if (!hours || *hours > 23) {
        // nullopt alone would read as "no zone given", so the flag has to tell a broken zone
        // apart.
        bad = true;
        return std::nullopt;
    }
    if (s.eat(':') || s.peek_digit()) {
        auto m = s.digits(2);
        if (!m || *m > 59) {
            bad = true;
            return std::nullopt;
        }
        minutes = *m;
    }
    // The sign covers the minutes as well: "-03:30" is -(3 * 3600 + 30 * 60) = -12600 seconds.
    return chr::seconds{sign * (*hours * 3600 + minutes * 60)};
}

} // namespace

LocalTimestamp local_time(std::time_t seconds, chr::microseconds micros) {
    std::tm tm{};
#ifdef _WIN32
    // The system's time zone, as the clock in the taskbar shows it. The C
    // runtime's localtime_s would follow a TZ variable instead when one is set
    // (shells such as Git Bash set one in a form it does not understand).
    const ULONGLONG ticks = (static_cast<ULONGLONG>(seconds) + 11644473600ULL) * 10000000ULL; // since 1601
    // FILETIME holds the 64-bit tick count as two 32-bit halves, low half first.
    FILETIME utc_file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc, local;
    if (FileTimeToSystemTime(&utc_file, &utc) && SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        // SYSTEMTIME has the full year and months from 1, tm has years since 1900 and months from
        // 0. Filling tm lets both platforms share the arithmetic below.
        tm.tm_year = local.wYear - 1900;
        tm.tm_mon = local.wMonth - 1;
        tm.tm_mday = local.wDay;
        tm.tm_hour = local.wHour;
        tm.tm_min = local.wMinute;
        tm.tm_sec = local.wSecond;
    } else {
        localtime_s(&tm, &seconds);
    }
#else
    localtime_r(&seconds, &tm);
#endif
    auto day = chr::local_days{chr::year{tm.tm_year + 1900} / chr::month{static_cast<unsigned>(tm.tm_mon + 1)} /
                               chr::day{static_cast<unsigned>(tm.tm_mday)}};
    return LocalTimestamp{day.time_since_epoch()} + chr::hours{tm.tm_hour} + chr::minutes{tm.tm_min} +
           chr::seconds{tm.tm_sec} + micros;
}

LocalTimestamp local_now() {
    auto now = chr::time_point_cast<chr::microseconds>(chr::system_clock::now());
    // Rounding down keeps the remainder between 0 and 999999 microseconds, as time_t carries whole
    // seconds only.
    auto seconds = chr::floor<chr::seconds>(now);
    return local_time(chr::system_clock::to_time_t(seconds), now - seconds);
}

std::string format_timestamp(LocalTimestamp timestamp) {
    // floor also keeps the time of day non-negative for dates before 1970.
    auto day = chr::floor<chr::days>(timestamp);
    chr::year_month_day ymd{day};
    chr::hh_mm_ss<chr::microseconds> time{timestamp - day};
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                   time.hours().count(), time.minutes().count(), time.seconds().count());
    if (time.subseconds().count() != 0) {
        text += fmt::format(".{:06}", time.subseconds().count());
    }
    return text;
}

std::string format_utc_timestamp(chr::system_clock::time_point when) {
    // The digits of a UTC moment are those of a local time in a zone at +00:00.
    const auto micros = chr::floor<chr::microseconds>(when);
    return format_timestamp(LocalTimestamp{micros.time_since_epoch()}) + "+00:00";
}

std::optional<LocalTimestamp> parse_timestamp(std::string_view text) {
    Scanner s(text);
    auto date = parse_date(s);
    if (!date) {
        return std::nullopt;
    }
    LocalTimestamp result{date->time_since_epoch()};
    // A date alone means midnight at its start.
    if (s.done()) {
        return result;
    }
    char sep = s.next();
    if (sep != 'T' && sep != 't' && sep != ' ') {
        return std::nullopt;
    }
    auto time = parse_time(s);
    if (!time) {
        return std::nullopt;
    }
    result += *time;
    bool bad = false;
    auto zone = parse_zone(s, bad);
    if (bad || !s.done()) {
        return std::nullopt;
    }
    if (zone) {
        // The same instant in local time.
        auto utc = result.time_since_epoch() - *zone;
        auto seconds = chr::floor<chr::seconds>(utc);
        return local_time(static_cast<std::time_t>(seconds.count()), utc - seconds);
    }
    return result;
}

chr::year_month_day local_today() {
    return chr::year_month_day{chr::floor<chr::days>(local_now())};
}

} // namespace tessivo
