// What one connection sees of opcua_data at the start of each call, and
// what it saw before: rows whose ids come again (the newest rows deleted
// and their ids handed out again, the table emptied or made again) are read
// again instead of being passed over.
#ifndef JX_PLUGIN_TABLE_WATCH_H
#define JX_PLUGIN_TABLE_WATCH_H

#include <stdint.h>

#include <sqlite3.h>

struct opcua_priv;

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

// The facts a call reads at the start of its read transaction.
struct table_facts {
    bool newest_known;  // max(id) was an integer, or the table holds no readable row (newest 0)
    int64_t newest;
    bool counter_known;  // the AUTOINCREMENT counter
    int64_t counter;
    int32_t schema;         // the schema cookie
    uint32_t data_version;  // the pager's, less this connection's own commits
    bool ids_unique;        // the table's primary key is its id alone: no two rows share an id
};

// The watch's state, in zero-filled session memory: nothing seen yet.
struct table_watch {
    sqlite3_stmt *newest_stmt;   // stepped first and reset last: it holds a call's read transaction
    sqlite3_stmt *cookie_stmt;   // the schema cookie
    sqlite3_stmt *counter_stmt;  // the counter; null while the file has no sqlite_sequence
    sqlite3_stmt *mark_stmt;     // a row's mark, by column position; null when it cannot be read
    bool known;                  // the facts below were read on this connection
    int64_t seen;                // the highest newest id seen; 0 none
    int64_t counter;             // -1 none
    int32_t schema;
    uint32_t data_version;
    id_mark marks[kMarkLevels];
    bool keys_known;  // ids_unique below, as of the schema cookie keys_schema
    bool ids_unique;
    int32_t keys_schema;
    bool warned_high_ids;  // the line that ids near their end was logged, once an instance
};

// What the watch found at a call.
struct watch_report {
    bool committed;   // another connection committed since this one last looked
    bool moved;       // the progress moved back, or ids the sender skipped may come again
    bool unreadable;  // the marks could not be read: judged again at the next call
};

// Prepares the watch's statements on a newly opened database, forgetting
// what an earlier connection saw. False, logged, on failure.
bool opcua_watch_prepare(table_watch *w, sqlite3 *db);
inline void opcua_watch_close(table_watch *w) {
    sqlite3_stmt **stmts[] = {&w->newest_stmt, &w->cookie_stmt, &w->counter_stmt, &w->mark_stmt};
    for (sqlite3_stmt **stmt : stmts) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
}

// Begins the call's read transaction and reads its facts, ids_unique only
// where `keys` asks for it; false when a read fails (sqlite3_errmsg tells
// why). own_commits: this connection's commits.
bool opcua_watch_begin(table_watch *w, sqlite3 *db, uint32_t own_commits, bool keys, table_facts *out);

// Ends the read transaction: the watch's statements reset, newest_stmt
// last, after every other statement of the call.
inline void opcua_watch_end(table_watch *w) {
    if (sqlite3_stmt_busy(w->mark_stmt)) sqlite3_reset(w->mark_stmt);
    sqlite3_reset(w->newest_stmt);
}

// Compares the facts with what was seen: a table started again moves the
// sender's progress to 0, ids that came again back to the highest row that
// stayed, each with its level-4 line; then takes the facts in.
watch_report opcua_watch_table(opcua_priv *priv, const table_facts &f);

#endif
