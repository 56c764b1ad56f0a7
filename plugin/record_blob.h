// One record of opcua_data as blob attributes: written directly, byte for
// byte what blobmsg_add_field writes, with the headers of the fixed names
// made once, and all of a record's room made at once.
#ifndef JX_PLUGIN_RECORD_BLOB_H
#define JX_PLUGIN_RECORD_BLOB_H

#include <sqlite3.h>
#include <stddef.h>

#include "jx_blobmsg.h"

// Adds the record of the data query's current row to buf, a buffer that
// the plugin's grower (opcua_blob_grow) grows: in an unnamed table of its
// own when nested (array mode), else into the innermost open container
// (table mode). The host adds the two dates. False when it cannot be added
// whole (no memory, or more than a blob can describe); the blob is then as
// it was.
bool opcua_add_record(blob_buf *buf, sqlite3_stmt *stmt, bool nested);

// The room a record takes in a blob besides the host's dates: name_len
// counts the name's NUL; data_len is what is copied of the data. A record
// whose room is not left cannot be added.
size_t opcua_record_room(bool has_name, size_t name_len, bool has_data, size_t data_len, bool nested);

// The most room the record of the data query's current row takes in a blob,
// the host's dates included: known before the record is added.
size_t opcua_row_room(sqlite3_stmt *stmt, bool nested);

// Whether room bytes can still be added to buf without passing the most a
// blob can describe.
bool opcua_blob_has_room(const blob_buf *buf, size_t room);

// The raw length of buf's root, and taking the records added after it had
// that length out again (the root must be the innermost container).
size_t opcua_blob_length(const blob_buf *buf);
void opcua_blob_cut(blob_buf *buf, size_t length);

#endif
