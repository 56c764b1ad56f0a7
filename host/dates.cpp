// Date attributes that the host adds to a plugin's records, in UTC.
//
// Two dates go into every record a plugin hands over, and the records of a
// batch mostly fall on one day. So the C library formats each day's date
// part once (gmtime_r, strftime), and a record adds only its time of day to
// the kept day, into a stack buffer. A time gmtime_r cannot represent is
// "invalid date".
#include <cstring>
#include <ctime>

#include "jx_blobmsg.h"

#include "jx_host.h"

namespace jx::host {
namespace {

constexpr char kInvalid[] = "invalid date";
constexpr int64_t kDay = 86400;

// A date text is at most 11 year characters ("-2147481748") and 16 others.
constexpr size_t kTextMax = 32;

// One UTC day: where it starts and the date part of both texts, "DD/MM/YYYY "
// and "YYYY-MM-DDT".
struct Day {
    bool filled;
    int64_t start;
    uint8_t date_len, iso_len;
    char date[kTextMax], iso[kTextMax];
};

// The day holding time, from the C library; false where gmtime_r fails.
bool make_day(time_t t, Day *day) {
    struct tm tm {};
    if (!gmtime_r(&t, &tm)) return false;
    size_t date_len = strftime(day->date, sizeof day->date, "%d/%m/%Y ", &tm);
    size_t iso_len = strftime(day->iso, sizeof day->iso, "%Y-%m-%dT", &tm);
    if (date_len == 0 || iso_len == 0) return false;
    day->filled = true;
    day->start = int64_t{t} - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
    day->date_len = static_cast<uint8_t>(date_len);
    day->iso_len = static_cast<uint8_t>(iso_len);
    return true;
}

// The day holding time, or null where gmtime_r fails. The last day is kept.
const Day *day_of(int64_t time) {
    // A time_t of 32 bits ends inside a day.
    auto t = static_cast<time_t>(time);
    if (static_cast<int64_t>(t) != time) return nullptr;
    thread_local Day last{};
    // last.start + kDay cannot overflow: gmtime_r's years end far inside
    // int64_t.
    if (last.filled && time >= last.start && time < last.start + kDay) return &last;
    Day day{};
    if (!make_day(t, &day)) return nullptr;
    last = day;
    return &last;
}

char *put2(char *p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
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
// memcpy.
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

}  // namespace jx::host

extern "C" {

int jx_blobmsg_add_date(struct blob_buf *buf, int64_t time, const char *name) {
    return jx::host::add_text(buf, name, jx::host::write_date, time);
}

int jx_blobmsg_add_iso_8601_date(struct blob_buf *buf, int64_t time, const char *name) {
    return jx::host::add_text(buf, name, jx::host::write_iso_8601, time);
}

}  // extern "C"
