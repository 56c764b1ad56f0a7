// The typed bind of one filter value, after its check, and of a whole list.
#include "query/filter_value.h"

#include <limits.h>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "jx_plugin.h"

namespace jx::query {
namespace {

bool bindable(unsigned type) {
    switch (type) {
    case BLOBMSG_TYPE_STRING:
    case BLOBMSG_TYPE_INT64:
    case BLOBMSG_TYPE_INT32:
    case BLOBMSG_TYPE_INT16: return true;
    default: return false;
    }
}

int bind_checked(sqlite3_stmt *stmt, int param, blob_attr *child, unsigned type) {
    switch (type) {
    case BLOBMSG_TYPE_STRING:
        // The check found the payload's last byte to be its NUL.
        return sqlite3_bind_text(stmt, param, static_cast<const char *>(blobmsg_data(child)), -1, SQLITE_TRANSIENT);
    case BLOBMSG_TYPE_INT64: return sqlite3_bind_int64(stmt, param, static_cast<sqlite3_int64>(blobmsg_get_u64(child)));
    case BLOBMSG_TYPE_INT32: return sqlite3_bind_int(stmt, param, static_cast<int32_t>(blobmsg_get_u32(child)));
    default: return sqlite3_bind_int(stmt, param, static_cast<int16_t>(blobmsg_get_u16(child)));
    }
}

}  // namespace

size_t filter_list_len(const blob_attr *list) {
    if (!list) return 0;
    size_t raw = blob_raw_len(list);
    return raw < sizeof(blob_attr) ? 0 : raw - sizeof(blob_attr);
}

bool bind_filter_value(sqlite3_stmt *stmt, int64_t param, blob_attr *child, size_t avail, unsigned type) {
    if (!bindable(type)) {
        _log(JX_LOG_ERROR, "Wrong filter type\n");
        return false;
    }
    // The check reads the name header only once it knows the header fits,
    // and it fixes the payload size of each integer type exactly.
    bool valid = blobmsg_check_attr_len(child, false, avail);
    // A parameter number past INT_MAX exists in no statement.
    int rc = (valid && param <= INT_MAX) ? bind_checked(stmt, static_cast<int>(param), child, type) : SQLITE_RANGE;
    if (rc != SQLITE_OK) _log(JX_LOG_ERROR, "Error preparing statement\n");
    return rc == SQLITE_OK;
}

bool bind_filter_list(blob_attr *list, sqlite3_stmt *stmt, int32_t first, int wanted_type) {
    // Wider than the caller's number, so that counting past INT32_MAX is
    // defined; such parameters simply fail to bind.
    int64_t param = first;
    bool all = true;
    for_each_filter_child(list, [&](blob_attr *child, size_t avail) {
        if (wanted_type < 0 || blob_id(child) != static_cast<unsigned>(wanted_type)) return;
        if (!bind_filter_value(stmt, param, child, avail, blob_id(child))) all = false;
        ++param;
    });
    return all;
}

}  // namespace jx::query
