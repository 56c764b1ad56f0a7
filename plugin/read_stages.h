// The stages of one call's read, in order: the plan says where the read
// starts and ends, with which statement and how many records the blob takes;
// the fill appends rows to the blob until one named end; table mode answers
// whether more wait; the finish turns the end into the call's result, what
// the next read may skip and a window passed.
#ifndef JX_PLUGIN_READ_STAGES_H
#define JX_PLUGIN_READ_STAGES_H

#include <stddef.h>
#include <stdint.h>

#include <sqlite3.h>

#include "jx_blobmsg.h"
#include "table_watch.h"

struct opcua_priv;

// Where reads step from after a read that a row stopped (a failed step, an
// id that cannot be carried or does not ascend), and at a set-up's first
// read: SQLite's seek to the id after the last one read can land past a
// damaged row and miss it, so the next reads step again over the same rows,
// from the start of the read that stopped, until one gets past `past`. In
// zero-filled session memory: none.
struct read_restart {
    bool pending;
    int32_t from;
    int32_t past;
};

struct read_plan {
    sqlite3_stmt *data;     // the data query: of the whole table, or of the window
    sqlite3_stmt *waiting;  // its rows looked at without their data
    int32_t after;          // the id the read goes on after
    int32_t step_from;      // where it steps from: below `after` while a restart is pending
    int32_t end;            // the last id it reads: the window's end, or the highest a sender carries
    int32_t capacity;       // the records the blob takes: opcua_segments, one in table mode
    bool nested;            // array mode: each record in a table of its own
    bool window_cut;        // a filtered read cut to its window
    bool budget_ends;       // its budget ends it: SQLite tests the window's end only on rows that pass
    bool may_pass;          // a window with nothing for the sender may store progress past it
    bool newest_tells;      // the newest id tells whether more wait past a full blob
};

// Why a fill ended.
enum class read_end {
    RAN_OUT,    // every row for the sender up to the plan's end was read
    FULL,       // the blob took its capacity
    NO_ROOM,    // the next record does not fit in what a blob may hold; it waits
    BAD_ID,     // a row whose id cannot be carried or does not ascend
    UNADDABLE,  // the first record cannot be added (no memory, too large)
    FAILED,     // a step failed
    SPENT,      // the read's budget ran out, its rows examined up to before `next_id` at least
    REFUSED,    // the table is not laid out as read (logged)
};

// What stopped a fill at a row of the table: the data query's current row
// until the read transaction ends.
struct bad_row {
    enum { NOT_CARRIED, NOT_ASCENDING } kind;
    int32_t before;     // the id read before it
    int32_t delivered;  // the id up to which records go out
};

struct read_fill {
    read_end end;
    int rows;         // records added
    int32_t last_id;  // the last of them
    int32_t before;   // the last id read whole, which the next must pass
    int64_t next_id;  // the first row for the sender left for a later call, when known; -1
    int64_t to;       // RAN_OUT: the last id examined, the plan's end or past it
    bool more;        // more records wait than the blob took, as far as the fill knows
    bad_row bad;      // BAD_ID: the row
};

// Plans the read after the watch; false, logged, when a look-up fails.
bool opcua_plan_read(opcua_priv *priv, const table_facts &f, int32_t segments, read_plan *plan);

// Fills buf, initialised here and freed by the caller on every path.
read_fill opcua_fill_batch(opcua_priv *priv, const read_plan &plan, const table_facts &f, blob_buf *buf);

// The call's result: JX_ROUTINE_DONE or JX_ROUTINE_MORE when records were
// added, JX_ROUTINE_NOTHING when none was.
int opcua_finish_read(opcua_priv *priv, const read_plan &plan, const table_facts &f, read_fill &fill, int32_t segments);

#endif
