// What one connection saw of opcua_data, so that rows whose ids come again
// (the newest rows deleted and ids handed out again, the table dropped and
// made again) are read again instead of being passed over.
#ifndef JX_PLUGIN_TABLE_WATCH_H
#define JX_PLUGIN_TABLE_WATCH_H

#include <stdint.h>

#include <sqlite3.h>

// What tells the row at an id from another: a hash of its time, name, size
// and data length (its data is not read). print 0: no row there.
struct id_mark {
    int64_t id;
    uint64_t print;
};

// Marks at the highest id seen and at ids 1, 2, 4, ... 2^19 below it and
// more (table_watch.cpp): when ids come again, the highest mark still
// unchanged bounds what is read again.
constexpr int kMarkLevels = 21;

// Plain data: it lives in the session, zero-filled memory.
struct table_watch {
    bool known;       // the facts below were read on this connection
    int64_t seen;     // the highest newest id seen; 0 none
    int64_t counter;  // the AUTOINCREMENT counter; -1 none
    int64_t schema, data_version;
    id_mark marks[kMarkLevels];
};

// The facts a call reads at the start of its read transaction.
struct table_facts {
    bool newest_known;  // max(id) was an integer
    int64_t newest;
    bool counter_known;
    int64_t counter;
    int64_t schema, data_version;
};

// What a call must do before it reads, given the facts. UNREADABLE: the
// marks could not be read (a statement failed), so nothing can be told
// yet; the watch stays as it was, to judge again at the next call.
struct table_verdict {
    enum { READ_ON, RESET, REWIND, UNREADABLE } action;
    int64_t rewind_to;  // REWIND: the id from which on records come again (after it)
};

// Compares the facts with what was seen; mark_stmt reads a row's mark. On
// READ_ON the clear range is still good unless *forget_clear says not.
table_verdict opcua_judge_table(table_watch *w, sqlite3_stmt *mark_stmt, const table_facts &f, int32_t last_sent_id,
                                bool *forget_clear);

// Takes the facts in and brings the marks up to date after the verdict. A
// mark that cannot be read leaves the watch unknown, as on a new
// connection.
void opcua_learn_table(table_watch *w, sqlite3_stmt *mark_stmt, const table_facts &f, bool remark_all);

// Prepares into *out the statement that reads a row's mark, from the
// table's columns as they are now; null when the table has fewer than five
// columns or the statement fails. Finalizes the one it replaces.
void opcua_prepare_mark_stmt(sqlite3 *db, sqlite3_stmt **out);

// The mark of the row at id into *out, print 0 when there is none; false
// when it cannot be read (no statement, or a failed step).
bool opcua_mark_at(sqlite3_stmt *mark_stmt, int64_t id, id_mark *out);

#endif
