// One call's read: the records after the sender's progress, in one read
// transaction, into the blob handed to the host.
#ifndef JX_PLUGIN_BATCH_READ_H
#define JX_PLUGIN_BATCH_READ_H

#include <stdint.h>

#include "jx_blobmsg.h"

struct opcua_priv;

struct read_result {
    int result;       // JX_ROUTINE_DONE or JX_ROUTINE_MORE with records added, else JX_ROUTINE_NOTHING
    int32_t last_id;  // the last record added
};

// Reads up to opcua_segments records (one in table mode) into buf, which is
// initialised here and freed by the caller on every path. Moves of the
// progress without a delivery (a table reset, ids that came again, a
// window passed) are left for opcua_progress_save.
read_result opcua_read_batch(opcua_priv *priv, int32_t segments, blob_buf *buf);

#endif
