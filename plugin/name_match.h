// A filtered sender's name filter as SQL functions of its connection,
// opcua_name_passes(name) and opcua_read_passes(name): each distinct name is
// matched against the patterns once, by the filter's own LIKE tests, and
// the answer kept, so that a row costs a look-up whatever the number of
// patterns. The second also keeps a call's read within a budget: the first
// row past it is not examined but comes out of the read, which stops
// there, as if its window ended where it got to; opcua_read_spent() tells
// that row from the others.
#ifndef JX_PLUGIN_NAME_MATCH_H
#define JX_PLUGIN_NAME_MATCH_H

#include <stddef.h>
#include <stdint.h>

#include <sqlite3.h>

#include "jx_blobmsg.h"
#include "opcua_facts.h"

// Names kept with their answer: at most kMemoNames, kMemoBytes of them in
// all; a full memo starts again empty.
constexpr uint32_t kMemoNames = 1024;
constexpr uint32_t kMemoBytes = 16384;

constexpr uint32_t kMemoSlots = 2 * kMemoNames;

struct memo_slot {
    uint32_t hash;  // 0: free
    uint32_t at;    // where the name starts in `bytes`
    uint16_t len;
    bool passes;
};

struct name_memo {
    uint32_t names, used;  // names kept, and the bytes they take
    memo_slot slots[2 * kMemoNames];
    uint8_t bytes[kMemoBytes];
};

// A name as a row holds it, and its hash (never 0).
struct name_key {
    const uint8_t *text;
    size_t len;
    uint32_t hash;
};

// In zero-filled session memory: no filter.
struct name_match {
    sqlite3 *db;
    sqlite3_stmt *probe;  // the filter's LIKE tests on one name, the patterns bound
    name_memo *memo;      // sqlite3_malloc'ed with the probe
    uint32_t patterns;
    // A call's read: what it examined against its budget (rows, and names
    // matched), and whether it stopped at the budget: the row it came to
    // then is the last the read hands out.
    int32_t units, budget;
    int32_t rows;
    bool stopped;
};

// Registers the function on the connection and prepares the filter's tests
// from the fragment of jx_prepare_query_ext, binding the patterns as that
// fragment's queries do. False, logged, on failure.
bool opcua_name_match_prepare(name_match *m, sqlite3 *db, const char *fragment, blob_attr *patterns, uint32_t count);
void opcua_name_match_close(name_match *m);

// Whether the name passes the sender's filter: 1 passes, 0 not, -1 failed
// with SQLite's reason as the function's error.
int opcua_name_answer(sqlite3_context *ctx, name_match *m, sqlite3_value *name);
// The SQL function opcua_read_passes(name): the answer for a read's row,
// which counts against the read's budget; the first row past it is not
// examined, it passes, and `stopped` tells the fill that the read ends
// there.
void opcua_read_passes(sqlite3_context *ctx, int argc, sqlite3_value **argv);
// The slot of the key's name in the memo, or the free slot where it goes.
memo_slot *opcua_memo_slot(name_memo *memo, const name_key &key);
// A name that the memo does not hold, or a value that is no text (key
// null): the filter's tests decide, and a text's answer is kept. 1
// passes, 0 not, -1 failed with SQLite's reason as the function's error.
int opcua_name_miss(sqlite3_context *ctx, name_match *m, sqlite3_value *name, const name_key *key);

// Starts a call's read with a budget in units: a row examined is one,
// matching a name not kept costs kMissUnits a pattern more, and a record
// added to the blob kRecordUnits.
constexpr int32_t kMissUnits = 4;
constexpr int32_t kRecordUnits = 4;
inline void opcua_name_match_start(name_match *m, int32_t budget) {
    m->units = 0;
    m->rows = 0;
    m->budget = budget;
    m->stopped = false;
}

#endif
