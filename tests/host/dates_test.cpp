// The host's date texts keep each day's date part; they must read exactly as
// gmtime_r and strftime would write them, for every time.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "jx_blobmsg.h"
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

// The date attributes go straight into storage that has the room, else
// through the blob layer: either way the bytes are blobmsg_add_field's for
// the same text, with each name's padding, in a nested table too, and the
// space the grower added filled with anything beforehand.
std::vector<uint8_t> built(bool presized, uint8_t fill, bool expected, int64_t time, const char *name) {
    blob_buf b{};
    blob_buf_init(&b, BLOBMSG_TYPE_TABLE);
    if (presized) {
        blob_buf_grow(&b, 4096);
        std::memset(static_cast<uint8_t *>(b.buf) + 64, fill, static_cast<size_t>(b.buflen) - 64);
    }
    void *table = blobmsg_open_nested(&b, "t", false);
    for (int i = 0; i < 2; i++) {
        std::string date = jx::host::format_date(time), iso = jx::host::format_iso_8601(time);
        if (expected) {
            blobmsg_add_field(&b, BLOBMSG_TYPE_STRING, name, date.c_str(), static_cast<unsigned>(date.size() + 1));
            blobmsg_add_field(&b, BLOBMSG_TYPE_STRING, name, iso.c_str(), static_cast<unsigned>(iso.size() + 1));
        } else {
            EXPECT_EQ(jx_blobmsg_add_date(&b, time, name), 0);
            EXPECT_EQ(jx_blobmsg_add_iso_8601_date(&b, time, name), 0);
        }
    }
    blob_nest_end(&b, table);
    const auto *bytes = reinterpret_cast<const uint8_t *>(b.head);
    std::vector<uint8_t> out(bytes, bytes + blob_raw_len(b.head));
    blob_buf_free(&b);
    return out;
}

TEST(HostDates, AttributesAsTheBlobLayerWritesThem) {
    const char *names[] = {"", "d", "da", "dat", "date", "date_iso_8601", "a_name_of_seventeen"};
    const int64_t times[] = {1700000000, 0, -1, INT64_MAX};
    for (bool presized : {false, true})
        for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xa5}})
            for (const char *name : names)
                for (int64_t t : times)
                    EXPECT_EQ(built(presized, fill, false, t, name), built(presized, fill, true, t, name))
                        << name << " " << t << (presized ? " presized" : "");
}

}  // namespace
