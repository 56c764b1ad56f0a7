// Date attributes that the host adds to a plugin's records, in UTC.
//
// Two dates go into every record a plugin hands over, and the records of a
// batch mostly fall on one day. So the C library formats each day's date
// part once (gmtime_r, strftime), a second's two texts are made together
// from the kept day, and each attribute is written straight into the
// buffer where it has the room. A time gmtime_r cannot represent is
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

// A day's date part is at most 18 bytes. Copying a fixed length lets the
// compiler move it in a few registers, where a variable length would call
// memcpy.
constexpr size_t kDayPartCopy = 24;
static_assert(kDayPartCopy <= kTextMax, "the copy must fit the text buffers");
constexpr size_t kClockLen = 8;  // "HH:MM:SS"

// Both texts of one second, each ended by a NUL. The host adds both to every
// record, and the records of a batch often share a second: both are written
// at once, the time of day worked out once, and kept for the next record.
struct Second {
    bool filled;
    int64_t time;
    uint8_t date_len, iso_len;
    char date[kTextMax], iso[kTextMax];
};

const Second &second_of(int64_t time) {
    thread_local Second last{};
    if (last.filled && last.time == time) return last;
    last.filled = true;
    last.time = time;
    const Day *day = day_of(time);
    if (!day) {
        std::memcpy(last.date, kInvalid, sizeof kInvalid);
        std::memcpy(last.iso, kInvalid, sizeof kInvalid);
        last.date_len = last.iso_len = sizeof kInvalid - 1;
        return last;
    }
    std::memcpy(last.date, day->date, kDayPartCopy);
    std::memcpy(last.iso, day->iso, kDayPartCopy);
    char *clock = last.date + day->date_len;
    put_clock(clock, time, *day);
    clock[kClockLen] = '\0';
    char *iso_clock = last.iso + day->iso_len;
    std::memcpy(iso_clock, clock, kClockLen);
    iso_clock[kClockLen] = 'Z';
    iso_clock[kClockLen + 1] = '\0';
    last.date_len = static_cast<uint8_t>(day->date_len + kClockLen);
    last.iso_len = static_cast<uint8_t>(day->iso_len + kClockLen + 1);
    return last;
}

constexpr size_t pad4(size_t len) { return (len + BLOB_ATTR_ALIGN - 1) & ~size_t{BLOB_ATTR_ALIGN - 1}; }

void put_be(uint8_t *p, size_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; i--, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The string attribute that blobmsg_add_field would write, byte for byte,
// straight into storage that already has the room: the blob layer's add
// costs several times the date itself. False, with nothing written, where
// the room is not there; blobmsg_add_field then grows the buffer as ever.
bool add_in_place(struct blob_buf *buf, const char *name, const char *text, size_t len) {
    blob_attr *head = buf->head;
    if (!head || !buf->buf || buf->buflen < 0) return false;
    size_t namelen = strlen(name);
    if (namelen > UINT16_MAX) return false;
    auto *base = static_cast<uint8_t *>(buf->buf);
    auto at = static_cast<size_t>(reinterpret_cast<uint8_t *>(head) - base) + blob_pad_len(head);
    size_t hdrlen = static_cast<size_t>(blobmsg_hdrlen(static_cast<unsigned>(namelen)));
    size_t raw = sizeof(blob_attr) + hdrlen + len;
    size_t padded = pad4(raw);
    auto room = static_cast<size_t>(buf->buflen);
    if (at > room || padded > room - at || at + padded > BLOB_ATTR_LEN_MASK) return false;
    uint8_t *p = base + at;
    // The name header's padding and the payload's, zeroed first: the name
    // and the text are written over the zeros they do not pad.
    const uint32_t zero = 0;
    std::memcpy(p + sizeof(blob_attr) + hdrlen - sizeof zero, &zero, sizeof zero);
    std::memcpy(p + padded - sizeof zero, &zero, sizeof zero);
    p[0] = static_cast<uint8_t>(BLOB_ATTR_EXTENDED >> 24 | BLOBMSG_TYPE_STRING);
    put_be(p + 1, raw, 3);
    put_be(p + sizeof(blob_attr), namelen, 2);
    std::memcpy(p + sizeof(blob_attr) + 2, name, namelen + 1);
    std::memcpy(p + sizeof(blob_attr) + hdrlen, text, len);
    // The container's length as blob_set_raw_len sets it, its first byte
    // (extended bit and type) kept.
    auto *h = reinterpret_cast<uint8_t *>(head);
    put_be(h + 1, blob_pad_len(head) + padded, 3);
    return true;
}

// Adds text (len bytes and its NUL) as a string attribute.
int add_text(struct blob_buf *buf, const char *name, const char *text, size_t len) {
    if (!name) name = "";
    if (add_in_place(buf, name, text, len + 1)) return 0;
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, text, static_cast<unsigned>(len + 1));
}

}  // namespace

std::string format_date(int64_t time) {
    const Second &s = second_of(time);
    return std::string(s.date, s.date_len);
}

std::string format_iso_8601(int64_t time) {
    const Second &s = second_of(time);
    return std::string(s.iso, s.iso_len);
}

}  // namespace jx::host

extern "C" {

int jx_blobmsg_add_date(struct blob_buf *buf, int64_t time, const char *name) {
    const jx::host::Second &s = jx::host::second_of(time);
    return jx::host::add_text(buf, name, s.date, s.date_len);
}

int jx_blobmsg_add_iso_8601_date(struct blob_buf *buf, int64_t time, const char *name) {
    const jx::host::Second &s = jx::host::second_of(time);
    return jx::host::add_text(buf, name, s.iso, s.iso_len);
}

}  // extern "C"
