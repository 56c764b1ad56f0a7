// The storage of the plugin's blob buffers: every growth passes one check.
#ifndef JX_PLUGIN_BLOB_GROWTH_H
#define JX_PLUGIN_BLOB_GROWTH_H

#include <stddef.h>

#include "jx_blobmsg.h"

// The most storage a plugin buffer takes: the largest extent a root's 24-bit
// length can state, a multiple of 4 (the stored length counts the header
// and excludes padding, and every container's length is a multiple of 4).
constexpr size_t kOpcuaBlobMost = BLOB_ATTR_LEN_MASK & ~size_t{BLOB_ATTR_ALIGN - 1};

// Starts a zeroed buf with an empty root of the given id, growing through
// opcua_blob_grow from now on. 0, or -ENOMEM (buf->head is then null).
int opcua_blob_buf_init(blob_buf *buf, int id);

// The grower of the plugin's buffers. Storage never passes the largest
// extent a root's 24-bit length can state, so the length the host reads is
// always the blob's true extent: an add that would pass it fails, with
// either blob layer. Any code that makes a plugin buffer larger (the
// blobmsg adds, blob_buf_grow, a writer of its own) must do so through
// buf->grow, that is through this function. minlen is the shortfall beyond
// buflen; false leaves the storage as it was.
bool opcua_blob_grow(blob_buf *buf, int minlen);

#endif
