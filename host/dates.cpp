// Date attributes that the host adds to a plugin's records, in UTC.
#include <ctime>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "jx_host.h"

namespace jxh {
namespace {

std::string format_utc(int64_t time, const char *format) {
    time_t t = static_cast<time_t>(time);
    struct tm tm {};
    if (static_cast<int64_t>(t) != time || !gmtime_r(&t, &tm)) return "invalid date";
    char out[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    size_t n = strftime(out, sizeof out, format, &tm);
#pragma GCC diagnostic pop
    return n ? std::string(out, n) : "invalid date";
}

int add_text(struct blob_buf *buf, const char *name, const std::string &text) {
    return blobmsg_add_field(buf, BLOBMSG_TYPE_STRING, name, text.c_str(),
                             static_cast<unsigned>(text.size() + 1));
}

}  // namespace

std::string format_date(int64_t time) { return format_utc(time, "%d/%m/%Y %H:%M:%S"); }
std::string format_iso_8601(int64_t time) { return format_utc(time, "%Y-%m-%dT%H:%M:%SZ"); }

}  // namespace jxh

extern "C" {

int jx_blobmsg_add_date(struct blob_buf *buf, int64_t time, const char *name) {
    return jxh::add_text(buf, name, jxh::format_date(time));
}

int jx_blobmsg_add_iso_8601_date(struct blob_buf *buf, int64_t time, const char *name) {
    return jxh::add_text(buf, name, jxh::format_iso_8601(time));
}

}  // extern "C"
