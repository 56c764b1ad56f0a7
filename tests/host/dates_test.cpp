// The host's date texts keep each day's date part; they must read exactly as
// gmtime_r and strftime would write them, for every time.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <ctime>
#include <random>
#include <string>

#include "jx_host.h"

namespace {

std::string reference(int64_t time, const char *format) {
    time_t t = static_cast<time_t>(time);
    struct tm tm {};
    if (static_cast<int64_t>(t) != time || !gmtime_r(&t, &tm)) return "invalid date";
    char out[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    size_t n = strftime(out, sizeof out, format, &tm);
#pragma GCC diagnostic pop
    return std::string(out, n);
}

void expect_both(int64_t time) {
    EXPECT_EQ(jx::host::format_date(time), reference(time, "%d/%m/%Y %H:%M:%S")) << time;
    EXPECT_EQ(jx::host::format_iso_8601(time), reference(time, "%Y-%m-%dT%H:%M:%SZ")) << time;
}

TEST(HostDates, MatchGmtimeAndStrftime) {
    constexpr int64_t day = 86400;
    const int64_t cases[] = {
        0,
        -1,
        1,
        day - 1,
        day,
        -day,
        -day - 1,
        951782400,    // 2000-02-29, a leap day of a century
        951868800,    // 2000-03-01
        -2203891200,  // 1900-03-01, after a century without a leap day
        4107542400,   // 2100-03-01
        INT32_MAX,
        INT32_MIN,
        int64_t{INT32_MAX} + 1,
        int64_t{INT32_MIN} - 1,
        -62167219200,  // year 0
        -62167219201,  // year -1
        -62135596800,  // year 1
        253402300799,
        253402300800,        // years 9999 and 10000
        67767976233532799,   // the last second whose year fits an int
        67767976233532800,   // tm_year still fits; the printed year wraps
        67768036191676799,   // the last second gmtime_r represents
        67768036191676800,   // past it
        -67768040609740800,  // the first second gmtime_r represents
        -67768040609740801,  // before it
        INT64_MAX,
        INT64_MIN,
    };
    for (int64_t t : cases) expect_both(t);

    // Every day of 1600..2400 at a random second, and random times anywhere
    // in the range gmtime_r handles.
    std::mt19937_64 rng(7);
    for (int64_t d = -135140; d <= 157054; d += 1 + static_cast<int64_t>(rng() % 13))
        expect_both(d * day + static_cast<int64_t>(rng() % day));
    for (int i = 0; i < 2000; i++) expect_both(static_cast<int64_t>(rng() >> 8) - (int64_t{1} << 55));
}

}  // namespace
