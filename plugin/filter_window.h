// The window of a filtered sender's read: a call examines at most so many
// rows, so that it stays short whatever the backlog, and a window that holds
// nothing for the sender moves its stored progress past it.
#ifndef JX_PLUGIN_FILTER_WINDOW_H
#define JX_PLUGIN_FILTER_WINDOW_H

#include <stdint.h>

#include <sqlite3.h>

#include "table_watch.h"

// The most rows one call of a filtered sender examines, and the budget of
// its read (name_match.h): the name filter matches each distinct name
// once, so that a row costs about the same whatever the number of
// patterns, and the budget stops a read early where names do not repeat.
// Where no two rows share an id, as the writer's key makes it, a window is
// so many ids, which hold so many rows at most; where ids lie far apart,
// or may repeat, it ends at its last row, found by a look-up.
constexpr int32_t kWindowRows = 64000;

// In zero-filled session memory: no filter, no window.
struct filter_window {
    sqlite3_stmt *end_stmt;      // where a window of rows ends, when its ids are far apart
    sqlite3_stmt *data_stmt;     // the data query within a window
    sqlite3_stmt *budget_stmt;   // the same where no two rows share an id, ended by the budget
    sqlite3_stmt *waiting_stmt;  // the rows waiting within a window
    int32_t rows;
    bool sparse;  // a window of ids held fewer than half its rows: the next ends after so many rows
};

// Prepares the window's statements for a sender with a filter (none
// without). False, logged, on failure.
bool opcua_window_prepare(filter_window *w, sqlite3 *db, bool filtered);
void opcua_window_close(filter_window *w);

// Resets what a read left stepped.
inline void opcua_window_end_read(filter_window *w) {
    sqlite3_reset(w->data_stmt);
    if (sqlite3_stmt_busy(w->budget_stmt)) sqlite3_reset(w->budget_stmt);
    if (sqlite3_stmt_busy(w->end_stmt)) sqlite3_reset(w->end_stmt);
    if (sqlite3_stmt_busy(w->waiting_stmt)) sqlite3_reset(w->waiting_stmt);
}

// Whether a filtered read from after `after` is cut to a window.
inline bool opcua_window_cut_ahead(const filter_window *w, const table_facts &f, int32_t after) {
    return w->end_stmt && f.newest_known && f.newest - after > w->rows;
}

// The last id of a filtered read from after `after`, with *cut set when the
// window ends before the newest id: `rows` ids on where no two rows share
// an id and ids lie close, else the id of the window's last row. The
// highest id a sender carries when the read is not cut. False when the
// look-up fails.
bool opcua_window_end(filter_window *w, const table_facts &f, int32_t after, int32_t *end, bool *cut);

// After a read that examined the whole window it was given, `rows` rows
// from after `after` to `to` (at or past the window's end): whether the
// next windows count rows.
void opcua_window_learn(filter_window *w, int32_t after, int64_t to, int64_t rows);

#endif
