// Private state of one instance of the OPC UA input plugin.
#ifndef JX_PLUGIN_OPCUA_PRIV_H
#define JX_PLUGIN_OPCUA_PRIV_H

#include <stdint.h>

#include <sqlite3.h>

// The host reserves priv_size bytes per instance and zero-fills them before
// the first callback, so the zero state is "closed, nothing read yet".
struct opcua_priv {
    sqlite3 *db;              // null until set-up succeeds, null again after a failed one
    int32_t last_sent_id;     // last record the host confirmed as delivered
    int32_t pending_id;       // last record handed over, not yet confirmed
    uint32_t blob_type;       // BLOBMSG_TYPE_ARRAY or BLOBMSG_TYPE_TABLE, set by the format callback
    sqlite3_stmt *data_stmt;  // kept from set-up to teardown
    sqlite3_stmt *count_stmt;
};

// The device is 32-bit: there the host is told 24 bytes.
static_assert(sizeof(void *) != 4 || sizeof(opcua_priv) == 24, "opcua_priv must be 24 bytes on ILP32");

#endif
