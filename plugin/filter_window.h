// The window of a filtered sender's read: a call examines at most so many
// rows, so that it stays short whatever the backlog, and a window that holds
// nothing for the sender moves its stored progress past it.
#ifndef JX_PLUGIN_FILTER_WINDOW_H
#define JX_PLUGIN_FILTER_WINDOW_H

#include <stdint.h>

#include <sqlite3.h>

#include "filtered_query.h"
#include "table_watch.h"

// The most rows one call of a filtered sender examines. Each pattern is a
// LIKE test per row, costing about as much as the rest of a row's
// examination: the window shrinks with the patterns so that the call's cost
// stays bounded.
constexpr int32_t kWindowRows = 10000;
inline int32_t opcua_window_rows(uint32_t patterns) {
    if (patterns <= 1) return kWindowRows;
    if (patterns >= 3 * static_cast<uint32_t>(kWindowRows)) return 1;
    uint32_t rows = 3 * static_cast<uint32_t>(kWindowRows) / (patterns + 2);
    return rows > 0 ? static_cast<int32_t>(rows) : 1;
}

// In zero-filled session memory: no filter, no window.
struct filter_window {
    sqlite3_stmt *end_stmt;      // where a window ends
    sqlite3_stmt *data_stmt;     // the data query within a window
    sqlite3_stmt *waiting_stmt;  // the rows waiting within a window
    int32_t rows;
};

// Prepares the window's statements for a sender with a filter (none
// without). False, logged, on failure.
bool opcua_window_prepare(filter_window *w, sqlite3 *db, const name_filter &filter);
void opcua_window_close(filter_window *w);

// Resets what a read left stepped.
inline void opcua_window_end_read(filter_window *w) {
    sqlite3_reset(w->data_stmt);
    if (sqlite3_stmt_busy(w->end_stmt)) sqlite3_reset(w->end_stmt);
    if (sqlite3_stmt_busy(w->waiting_stmt)) sqlite3_reset(w->waiting_stmt);
}

// Whether a filtered read from after `after` is cut to a window.
inline bool opcua_window_cut_ahead(const filter_window *w, const table_facts &f, int32_t after) {
    return w->end_stmt && f.newest_known && f.newest - after > w->rows;
}

// The last id of a filtered read from after `after`: the window's last row,
// with *cut set, or the highest id a sender carries when fewer rows wait.
// False when the look-up fails.
bool opcua_window_end(filter_window *w, const table_facts &f, int32_t after, int32_t *end, bool *cut);

#endif
