/*
 * Checks the conversions between ISO text, local time and UTC. Parsing turns zoned text into local
 * time and takes unzoned text as local already, so the expected values depend on TZ. The tests
 * therefore pin the zone with a scoped helper before they parse or convert. UTC formatting is run
 * under a shifted zone to show that it ignores the zone.
 */
#include "core/timestamp.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessivo {
namespace {

namespace chr = std::chrono;
using namespace std::chrono_literals;

// Plain calendar arithmetic on local_days: no zone is consulted, so the value is the same under
// any TZ.
LocalTimestamp at(int y, unsigned mo, unsigned d, int h, int mi, int s, int micros = 0) {
    return LocalTimestamp{chr::local_days{chr::year{y} / mo / d}.time_since_epoch()} + chr::hours{h} +
           chr::minutes{mi} + chr::seconds{s} + chr::microseconds{micros};
}

// Sets TZ for as long as it lives.
class Zone {
public:
    // The C library may keep the zone it read earlier, so tzset has to follow the change of the
    // variable.
    explicit Zone(const char* tz) : _tz(std::make_unique<test::ScopedEnv>("TZ", tz)) { tzset(); }
    // The variable must be put back before tzset rereads it. Members are destroyed only after the
    // destructor's body, which is why the helper sits in a pointer that can be reset here.
    ~Zone() {
        _tz.reset();
        tzset();
    }

private:
    std::unique_ptr<test::ScopedEnv> _tz;
};

TEST(Timestamp, ReadsIsoForms) {
    Zone utc("UTC"); // zoned times are converted to local time
    const auto base = at(2024, 5, 1, 10, 15, 30);
    // Digits past the sixth are cut, not rounded: ,1234567 gives 123456 microseconds. Missing
    // minutes and seconds count as zero, so T10 is the base less 15 × 60 + 30 = 930 seconds. An
    // offset is subtracted: 12:15:30+02:00 is 10:15:30 UTC. In week dates day 5 of 2020-W53 is
    // already 1 January 2021, while 2021 has only 52 weeks and its W53 is refused.
    const std::vector<std::pair<std::string, std::optional<LocalTimestamp>>> cases{
        {"2024-05-01T10:15:30", base},
        {"2024-05-01T10:15:30.5", base + chr::milliseconds{500}},
        {"2024-05-01T10:15:30,1234567", base + chr::microseconds{123456}},
        {"2024-05-01 10:15:30", base},
        {"20240501T101530", base},
        {"2024-05-01T10:15", base - chr::seconds{30}},
        {"2024-05-01T10", base - chr::seconds{15 * 60 + 30}},
        {"2024-05-01", at(2024, 5, 1, 0, 0, 0)},
        {"20240501", at(2024, 5, 1, 0, 0, 0)},
        {"2024-W18-3", at(2024, 5, 1, 0, 0, 0)},
        {"2024W183", at(2024, 5, 1, 0, 0, 0)},
        {"2020-W53-5", at(2021, 1, 1, 0, 0, 0)},
        {"2024-05-01T10:15:30Z", base},
        {"2024-05-01T12:15:30+02:00", base},
        {"2024-05-01T05:15:30-0500", base},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-02-30", std::nullopt},
        {"2024-05-01T25:00", std::nullopt},
        {"2024-05-01T10:15:30 extra", std::nullopt},
        {"2021-W53-1", std::nullopt},
        {"2024-05-01T10:15:30+2", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_timestamp(text), expected) << text;
    }
}

// In a zone half an hour off whole hours a time in UTC, or off by the zone, shows.
TEST(Timestamp, LocalTimeFollowsTheZone) {
    // The sign in a POSIX TZ string is reversed: IST-5:30 is 5 hours 30 minutes ahead of UTC, so
    // 10:15:30 UTC is 15:45:30 local.
    Zone india("IST-5:30");
    const chr::sys_seconds moment = chr::sys_days{2024y / 5 / 1} + 10h + 15min + 30s;
    const auto seconds = static_cast<std::time_t>(moment.time_since_epoch().count());
    EXPECT_EQ(local_time(seconds, 42us), at(2024, 5, 1, 15, 45, 30, 42));
    // 15:45:30 plus nine hours is 00:45:30, so the date has to move along with the time.
    EXPECT_EQ(local_time(seconds + 9 * 3600), at(2024, 5, 2, 0, 45, 30)); // past midnight: the next day
    EXPECT_EQ(parse_timestamp("2024-05-01T10:15:30Z"), at(2024, 5, 1, 15, 45, 30));
    EXPECT_EQ(parse_timestamp("2024-05-01T10:15:30"), at(2024, 5, 1, 10, 15, 30)); // no zone: local already
}

TEST(Timestamp, WritesTheFractionOnlyWhenThereIsOne) {
    EXPECT_EQ(format_timestamp(at(2024, 5, 1, 10, 15, 30)), "2024-05-01T10:15:30");
    // A fraction is padded to six digits: 7 microseconds become .000007.
    EXPECT_EQ(format_timestamp(at(2024, 5, 1, 9, 5, 3, 7)), "2024-05-01T09:05:03.000007");
    const chr::sys_seconds second = chr::sys_days{2026y / 12 / 21} + 9h + 5min + 3s;
    // A fraction that is not zero has six digits even when fewer would do, as in .500000, and
    // .999999 must not round up into the next second.
    const std::vector<std::pair<chr::system_clock::time_point, std::string>> utc{
        {second, "2026-12-21T09:05:03+00:00"},
        {second + 42us, "2026-12-21T09:05:03.000042+00:00"},
        {second + 500ms, "2026-12-21T09:05:03.500000+00:00"},
        {second + 999999us, "2026-12-21T09:05:03.999999+00:00"},
        {chr::sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 7us, "1999-12-31T23:59:59.000007+00:00"},
    };
    Zone india("IST-5:30"); // the local zone plays no part
    for (const auto& [when, text] : utc) {
        EXPECT_EQ(format_utc_timestamp(when), text);
    }
}

} // namespace
} // namespace tessivo
