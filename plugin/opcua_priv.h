// Private state of one instance of the OPC UA input plugin.
#ifndef JX_PLUGIN_OPCUA_PRIV_H
#define JX_PLUGIN_OPCUA_PRIV_H

#include <stdint.h>

#include <sqlite3.h>

#include "clear_range.h"
#include "table_watch.h"

struct opcua_session;

// The host reserves priv_size bytes per instance and zero-fills them before
// the first callback, so the zero state is "closed, nothing read yet".
struct opcua_priv {
    sqlite3 *db;              // null until set-up succeeds, null again after a failed one
    int32_t last_sent_id;     // last record the host confirmed as delivered
    int32_t pending_id;       // last record handed over, not yet confirmed
    uint32_t blob_type;       // BLOBMSG_TYPE_ARRAY or BLOBMSG_TYPE_TABLE, set by the format callback
    sqlite3_stmt *data_stmt;  // kept from set-up to teardown
    opcua_session *session;   // from the first set-up to teardown
};

// The device is 32-bit: there the host is told 24 bytes.
static_assert(sizeof(void *) != 4 || sizeof(opcua_priv) == 24, "opcua_priv must be 24 bytes on ILP32");

// The start of a database file's header, read to tell that the file is
// still the database the connection opened (see opcua_close_if_replaced).
#define OPCUA_STABLE_HEADER 24

// What an instance keeps beyond the host's 24 bytes. Allocated with
// sqlite3_malloc by the first set-up; it outlives a closed database, so
// that a run of failed progress saves is reported across a reopening.
// A count of the rows waiting after `after`, kept between table-mode calls:
// `rows` of them up to `last`, the first `first`, the one after it `second`.
struct waiting_memo {
    bool valid;
    int64_t after, first, second, last, end;
    int64_t rows;
};

// Where reads step from while a row after `past` could not be read: the
// start of the read that failed, so that the next ones step over the same
// rows to it.
struct reread_state {
    bool pending;
    int64_t from;
    int64_t past;
};

struct opcua_session {
    sqlite3_stmt *newest_stmt;          // with the database: the newest id
    sqlite3_stmt *cookie_stmt;          // with the database: the schema cookie
    sqlite3_stmt *save_stmt;            // with the database: stores the last sent id, sender bound
    sqlite3_stmt *waiting_stmt;         // with the database: the rows waiting after a read, filter bound
    sqlite3_stmt *window_stmt;          // with a filter: where a read's window ends
    sqlite3_stmt *window_data_stmt;     // with a filter: the data query within a window
    sqlite3_stmt *window_waiting_stmt;  // with a filter: the rows waiting within a window
    sqlite3_stmt *counter_stmt;         // the table's AUTOINCREMENT counter; null while the file has none
    sqlite3_stmt *mark_stmt;            // with the database: what tells the row at an id from another
    clear_range clear;                  // learned by the reads of this connection
    int32_t window_rows;                // with a filter: the most rows a call examines
    int32_t recheck_below;              // where the next look at the clear range again starts; its top when outside it
    waiting_memo memo;                  // table mode: what waits, counted once
    reread_state reread;                // a read that failed, or a new set-up
    table_watch watch;                  // what this connection saw of the table
    uint32_t failed_saves;              // progress saves failed in a row
    uint32_t own_commits;               // this connection's commits, which move its pager's data version
    bool warned_high_ids;               // the line that ids near their end was logged
    // Whether the table's primary key is its id alone, so that no two rows
    // share an id, as of the schema cookie `ids_schema`.
    bool ids_known;
    bool ids_unique;
    int64_t ids_schema;
    // The data queries' re-preparations when their columns were last
    // checked, and whether they were laid out as read.
    int reprepared;
    bool layout_holds;
    // The start of the database file's header as set-up read it.
    bool header_known;
    uint8_t header[OPCUA_STABLE_HEADER];
};

// How often SQLite has prepared the data queries again by itself (after a
// schema change): the sum of their SQLITE_STMTSTATUS_REPREPARE counts.
int opcua_data_reprepared(const opcua_priv *priv);

// Finalizes the statements and closes the database; the state is closed and
// the next call runs the whole set-up again. Ending (teardown) also frees
// the session. Accepts a state that is closed already.
void opcua_close(opcua_priv *priv, bool ending);

#endif
