// Private state of one instance of the OPC UA input plugin.
#ifndef JX_PLUGIN_OPCUA_PRIV_H
#define JX_PLUGIN_OPCUA_PRIV_H

#include <stdint.h>

#include <sqlite3.h>

#include "database_file.h"
#include "filter_window.h"
#include "layout_check.h"
#include "name_match.h"
#include "progress.h"
#include "read_stages.h"
#include "skipped_ids.h"
#include "table_mode.h"
#include "table_watch.h"
#include "waiting_rows.h"

struct opcua_session;

// The host reserves priv_size bytes per instance and zero-fills them before
// the first callback, so the zero state is "closed, nothing read yet".
struct opcua_priv {
    sqlite3 *db;              // null until set-up succeeds, null again after a failed one
    int32_t last_sent_id;     // last record the host confirmed as delivered (progress.h)
    int32_t pending_id;       // last record handed over, not yet confirmed (progress.h)
    uint32_t blob_type;       // BLOBMSG_TYPE_ARRAY or BLOBMSG_TYPE_TABLE, set by the format callback
    sqlite3_stmt *data_stmt;  // the data query, kept from set-up to teardown
    opcua_session *session;   // from the first set-up to teardown
};

// The device is 32-bit: there the host is told 24 bytes.
static_assert(sizeof(void *) != 4 || sizeof(opcua_priv) == 24, "opcua_priv must be 24 bytes on ILP32");

// What an instance keeps beyond the host's 24 bytes, by mechanism: each
// one's header says what it holds, and its files prepare, reset and
// finalize its statements. Allocated with sqlite3_malloc by the first
// set-up and zero-filled, which every mechanism takes as nothing known; it
// outlives a closed database, so that a run of failed progress saves is
// reported across a reopening.
struct opcua_session {
    table_watch watch;       // the table's facts, and the ids that come again
    skipped_ids skipped;     // ids a filtered sender found nothing in
    name_match match;        // a filtered sender's name filter, and its read's budget
    filter_window window;    // a filtered sender's bounded reads
    waiting_rows waiting;    // the rows waiting after a read
    layout_check layout;     // the columns as the queries read them
    table_mode_count table;  // table mode's count of what waits
    read_restart restart;    // reads that step again over rows read before
    progress_save save;      // storing the progress
    file_identity file;      // the database file the connection opened
};

// Finalizes the statements and closes the database; the state is closed and
// the next call runs the whole set-up again. Ending (teardown) also frees
// the session. Accepts a state that is closed already.
void opcua_close(opcua_priv *priv, bool ending);

#endif
