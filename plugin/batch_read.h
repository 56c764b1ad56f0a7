// Reading one call's records into the blob.
#ifndef JX_PLUGIN_BATCH_READ_H
#define JX_PLUGIN_BATCH_READ_H

#include <stdint.h>

#include "jx_blobmsg.h"
#include "opcua_priv.h"

// The records of one call, read into buf inside one read transaction:
// JX_ROUTINE_DONE or JX_ROUTINE_MORE with *last_id the last record added,
// JX_ROUTINE_NOTHING when nothing was added. *store_id, when not -1, is a
// progress the call moved to without a delivery (the table reset or its
// ids used again, or rows that hold nothing for the sender passed over),
// to be stored once the read transaction has ended. buf is initialised
// here and freed by the caller on every path.
int opcua_read_batch(opcua_priv *priv, int32_t segments, blob_buf *buf, int32_t *last_id, int32_t *store_id);

// The most rows one call of a filtered sender examines: a call stays short
// whatever the backlog, and a window that holds nothing for the sender
// moves its stored progress past it. Each pattern is a LIKE test per row,
// costing about as much as the rest of a row's examination: the window
// shrinks with the patterns so that the call's cost stays bounded.
constexpr int32_t kWindowRows = 10000;
inline int32_t opcua_window_rows(uint32_t patterns) {
    if (patterns <= 1) return kWindowRows;
    if (patterns >= 3 * static_cast<uint32_t>(kWindowRows)) return 1;
    uint32_t rows = 3 * static_cast<uint32_t>(kWindowRows) / (patterns + 2);
    return rows > 0 ? static_cast<int32_t>(rows) : 1;
}

#endif
