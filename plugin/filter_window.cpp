#include "filter_window.h"

#include "filtered_query.h"
#include "name_match.h"
#include "opcua_sql.h"

bool opcua_window_prepare(filter_window *w, sqlite3 *db, bool filtered) {
    *w = filter_window{};
    if (!filtered) return true;
    w->rows = kWindowRows;
    return opcua_prepare_filtered(db, kWindowDataQueryFormat, OPCUA_NAME_PASSES_COUNTED, &w->data_stmt) &&
           opcua_prepare_filtered(db, kWindowWaitingQueryFormat, OPCUA_NAME_PASSES, &w->waiting_stmt);
}

void opcua_window_close(filter_window *w) {
    sqlite3_finalize(w->data_stmt);
    sqlite3_finalize(w->waiting_stmt);
    w->data_stmt = nullptr;
    w->waiting_stmt = nullptr;
}
