// Date attributes that the host adds to a plugin's records, in UTC.
//
// Two dates go into every record a plugin hands over, so they are formatted
// by hand into a stack buffer: gmtime_r takes the time-zone lock and
// strftime walks its format on every call, and a std::string per date
// costs an allocation. The text is the one gmtime_r and strftime would give
// ("%d/%m/%Y %H:%M:%S" and "%Y-%m-%dT%H:%M:%SZ"), down to the years that
// gmtime_r cannot represent, which are "invalid date".
#include <climits>
#include <cstring>
#include <ctime>

#include "jx_blobmsg.h"

#include "jx_host.h"

namespace jxh {
namespace {

constexpr char kInvalid[] = "invalid date";
constexpr int64_t kDay = 86400;

// A date text is at most 11 year characters ("-2147483648") and 16 others.
constexpr size_t kTextMax = 32;

char *put2(char *p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// The year as %Y prints it: decimal, no padding, a sign when negative.
char *put_year(char *p, int32_t year) {
    uint32_t v = year < 0 ? 0u - static_cast<uint32_t>(year) : static_cast<uint32_t>(year);
    if (year < 0) *p++ = '-';
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) *p++ = digits[--n];
    return p;
}

// One UTC day: where it starts and the date part of both texts, "DD/MM/YYYY "
// and "YYYY-MM-DDT". Not valid where gmtime_r fails: a year outside
// tm_year's range.
struct Day {
    bool filled;
    bool valid;
    int64_t start;
    uint8_t date_len, iso_len;
    char date[kTextMax], iso[kTextMax];
};

// days: counted from 1970-01-01, within a few times gmtime_r's range.
Day make_day(int64_t days) {
    Day d{};
    d.filled = true;
    d.start = days * kDay;
    // Counted from 1 March of year 0, in 400-year cycles of 146097 days, so
    // that the leap day falls at the end of each counted year.
    days += 719468;
    int64_t cycle = (days >= 0 ? days : days - 146096) / 146097;
    auto doc = static_cast<unsigned>(days - cycle * 146097);               // day of the cycle, 0..146096
    unsigned yoc = (doc - doc / 1460 + doc / 36524 - doc / 146096) / 365;  // year of the cycle, 0..399
    unsigned day_of_year = doc - (365 * yoc + yoc / 4 - yoc / 100);        // 0..365
    unsigned month_from_march = (5 * day_of_year + 2) / 153;               // 0..11
    unsigned mday = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    unsigned month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    int64_t year = cycle * 400 + yoc + (month <= 2 ? 1 : 0);
    d.valid = year - 1900 >= INT_MIN && year - 1900 <= INT_MAX;
    if (!d.valid) return d;
    // strftime adds 1900 to tm_year in an int, which wraps at the very top.
    auto shown = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(year)));

    char *p = put2(d.date, mday);
    *p++ = '/';
    p = put2(p, month);
    *p++ = '/';
    p = put_year(p, shown);
    *p++ = ' ';
    d.date_len = static_cast<uint8_t>(p - d.date);

    p = put_year(d.iso, shown);
    *p++ = '-';
    p = put2(p, month);
    *p++ = '-';
    p = put2(p, mday);
    *p++ = 'T';
    d.iso_len = static_cast<uint8_t>(p - d.iso);
    return d;
}

// The day holding time, or null where gmtime_r fails. Both dates of a
// record, and the records of a batch, mostly fall on the same day, so the
// last day is kept.
const Day *day_of(int64_t time) {
    // Outside what time_t holds, or far outside gmtime_r's years (about
    // +-6.8e16 s), where the day arithmetic below could overflow.
    constexpr int64_t kFar = int64_t{1} << 60;
    if (static_cast<int64_t>(static_cast<time_t>(time)) != time || time < -kFar || time > kFar) return nullptr;
    thread_local Day last{};
    if (!last.filled || time < last.start || time - last.start >= kDay) {
        int64_t days = time / kDay;
        if (time % kDay < 0) days--;
        last = make_day(days);
    }
    return last.valid ? &last : nullptr;
}

char *put_clock(char *p, int64_t time, const Day &day) {
    auto secs = static_cast<unsigned>(time - day.start);  // 0..86399
    unsigned hour = secs / 3600, rest = secs % 3600;
    p = put2(p, hour);
    *p++ = ':';
    p = put2(p, rest / 60);
    *p++ = ':';
    return put2(p, rest % 60);
}

size_t write_invalid(char *out) {
    std::memcpy(out, kInvalid, sizeof kInvalid - 1);
    return sizeof kInvalid - 1;
}

// A day's date part is at most 18 bytes. Copying a fixed length lets the
// compiler move it in a few registers, where a variable length would call
// memcpy or start a slow string move.
constexpr size_t kDayPartCopy = 24;
static_assert(kDayPartCopy <= kTextMax, "the copy must fit the text buffers");

// Both write at most kTextMax bytes into out (of kTextMax bytes at least),
// without a NUL, and return the length.
size_t write_date(char *out, int64_t time) {
    const Day *day = day_of(time);
    if (!day) return write_invalid(out);
    std::memcpy(out, day->date, kDayPartCopy);
    return static_cast<size_t>(put_clock(out + day->date_len, time, *day) - out);
}

size_t write_iso_8601(char *out, int64_t time) {
    const Day *day = day_of(time);
    if (!day) return write_invalid(out);
    std::memcpy(out, day->iso, kDayPartCopy);
    char *p = put_clock(out + day->iso_len, time, *day);
    *p++ = 'Z';
    return static_cast<size_t>(p - out);
}

int add_text(struct blob_buf *buf, const char *name, size_t (*write)(char *, int64_t), int64_t time) {
    char text[kTextMax + 1];
    size_t len = write(text, time);
    text[len] = '\0';
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, text, static_cast<unsigned>(len + 1));
}

}  // namespace

std::string format_date(int64_t time) {
    char text[kTextMax];
    return std::string(text, write_date(text, time));
}

std::string format_iso_8601(int64_t time) {
    char text[kTextMax];
    return std::string(text, write_iso_8601(text, time));
}

}  // namespace jxh

extern "C" {

int jx_blobmsg_add_date(struct blob_buf *buf, int64_t time, const char *name) {
    return jxh::add_text(buf, name, jxh::write_date, time);
}

int jx_blobmsg_add_iso_8601_date(struct blob_buf *buf, int64_t time, const char *name) {
    return jxh::add_text(buf, name, jxh::write_iso_8601, time);
}

}  // extern "C"
