#include "filter_window.h"

#include "filtered_query.h"
#include "jx_plugin.h"
#include "name_match.h"
#include "opcua_sql.h"
#include "store/db_error.h"

bool opcua_window_prepare(filter_window *w, sqlite3 *db, bool filtered) {
    *w = filter_window{};
    if (!filtered) return true;
    w->rows = kWindowRows;
    if (!opcua_prepare_filtered(db, kDataQueryFormat, kWindowDataFilter, &w->data_stmt) ||
        !opcua_prepare_filtered(db, kDataQueryFormat, kBudgetWindowFilter, &w->budget_stmt) ||
        !opcua_prepare_filtered(db, kWaitingQueryFormat, kWindowWaitingFilter, &w->waiting_stmt))
        return false;
    if (sqlite3_prepare_v2(db, kWindowEndQuery, -1, &w->end_stmt, nullptr) == SQLITE_OK) return true;
    jx::store::log_db_error(db, "Error preparing statement: %s\n");
    return false;
}

void opcua_window_close(filter_window *w) {
    sqlite3_stmt **stmts[] = {&w->end_stmt, &w->data_stmt, &w->budget_stmt, &w->waiting_stmt};
    for (sqlite3_stmt **stmt : stmts) {
        sqlite3_finalize(*stmt);
        *stmt = nullptr;
    }
}

bool opcua_window_end(filter_window *w, const table_facts &f, int32_t after, int32_t *end, bool *cut) {
    *end = OPCUA_LAST_CARRIED_ID;
    *cut = false;
    if (!opcua_window_cut_ahead(w, f, after)) return true;
    // Where no two rows share an id, `rows` ids hold `rows` rows at most.
    if (f.ids_unique && !w->sparse) {
        int64_t last = int64_t{after} + w->rows;
        *cut = last < OPCUA_LAST_CARRIED_ID;
        if (*cut) *end = static_cast<int32_t>(last);
        return true;
    }
    sqlite3_stmt *stmt = w->end_stmt;
    if (sqlite3_bind_int(stmt, 1, after) != SQLITE_OK || sqlite3_bind_int(stmt, 2, w->rows - 1) != SQLITE_OK)
        return false;
    int step = sqlite3_step(stmt);
    if (step == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) {
        int64_t id = sqlite3_column_int64(stmt, 0);
        if (id > after && id < OPCUA_LAST_CARRIED_ID) {
            *end = static_cast<int32_t>(id);
            *cut = true;
        }
    }
    sqlite3_reset(stmt);
    return step == SQLITE_ROW || step == SQLITE_DONE;
}

void opcua_window_learn(filter_window *w, int32_t after, int64_t to, int64_t rows) {
    int64_t ids = to - after;
    // Ids twice as far apart as rows: a window of ids would examine half a
    // window of rows. Rows as close as that again: ids will do.
    w->sparse = 2 * rows < ids && ids >= w->rows;
}
