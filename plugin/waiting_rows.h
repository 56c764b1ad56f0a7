// The rows for a sender that wait after a read, looked at without their
// data: how many (up to a limit), the first ones, and the room the first
// takes in a blob.
#ifndef JX_PLUGIN_WAITING_ROWS_H
#define JX_PLUGIN_WAITING_ROWS_H

#include <stddef.h>
#include <stdint.h>

#include <sqlite3.h>

struct waiting_count {
    bool failed;
    int count;
    int64_t first, last;  // -1 where there is none
    size_t first_room;
};

// The statement on the whole table; a filtered sender's window has its own
// (filter_window.h). In zero-filled session memory: none.
struct waiting_rows {
    sqlite3_stmt *stmt;
};

// filtered: the rows tested by the sender's name filter.
bool opcua_waiting_prepare(waiting_rows *w, sqlite3 *db, bool filtered);
inline void opcua_waiting_close(waiting_rows *w) {
    sqlite3_finalize(w->stmt);
    w->stmt = nullptr;
}
inline void opcua_waiting_end_read(waiting_rows *w) {
    if (sqlite3_stmt_busy(w->stmt)) sqlite3_reset(w->stmt);
}

// The rows of stmt (either form) after `after`, up to `end` and `limit`;
// nested: the room as a record of array mode takes it. Resets stmt.
waiting_count opcua_waiting_after(sqlite3_stmt *stmt, int64_t after, int32_t end, int64_t limit, bool nested);

// ?2 is bound in the forms without it too: SQLite numbers the parameters up
// to the highest, ?3.
inline bool opcua_bind_read(sqlite3_stmt *stmt, int64_t after, int32_t end, int64_t limit) {
    return sqlite3_bind_int64(stmt, 1, after) == SQLITE_OK && sqlite3_bind_int(stmt, 2, end) == SQLITE_OK &&
           sqlite3_bind_int64(stmt, 3, limit) == SQLITE_OK;
}

#endif
