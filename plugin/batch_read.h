// Reading one call's records into the blob.
#ifndef JX_PLUGIN_BATCH_READ_H
#define JX_PLUGIN_BATCH_READ_H

#include <stdint.h>

#include "jx_blobmsg.h"
#include "opcua_priv.h"

// The records of one call, read into buf inside one read transaction:
// JX_ROUTINE_DONE or JX_ROUTINE_MORE with *last_id the last record added,
// JX_ROUTINE_NOTHING when nothing was added. *table_reset tells that the
// progress moved back to 0 and must be stored. buf is initialised here and
// freed by the caller on every path.
int opcua_read_batch(opcua_priv *priv, int32_t segments, blob_buf *buf, int32_t *last_id, bool *table_reset);

#endif
