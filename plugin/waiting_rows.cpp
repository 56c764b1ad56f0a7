/*
 * Steps a prepared query once through its rows, keeping a count and the end ids, and sizes only
 * the first row.
 */
#include "waiting_rows.h"

#include "filtered_query.h"
#include "name_match.h"
#include "opcua_sql.h"
#include "record_blob.h"

bool opcua_waiting_prepare(waiting_rows *w, sqlite3 *db, bool filtered) {
    return opcua_prepare_filtered(db, kWaitingQueryFormat, filtered ? OPCUA_NAME_PASSES : nullptr, &w->stmt);
}

waiting_count opcua_waiting_after(sqlite3_stmt *stmt, int64_t after, int32_t end, int64_t limit, bool nested) {
    waiting_count w{false, 0, -1, -1, 0};
    if (!opcua_bind_read(stmt, after, end, limit)) {
        w.failed = true;
        return w;
    }
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        // Overwritten on each row: ids 5, 7, 9 leave count 3, first 5, last 9.
        w.last = sqlite3_column_int64(stmt, 0);
        if (++w.count == 1) {
            w.first = w.last;
            bool has_name = sqlite3_column_type(stmt, 1) != SQLITE_NULL;
            bool has_data = sqlite3_column_type(stmt, 2) != SQLITE_NULL;
            // A NULL length column reads as 0, so the has_ flags alone tell NULL from empty.
            w.first_room = opcua_record_room(has_name, static_cast<size_t>(sqlite3_column_int64(stmt, 1)) + 1, has_data,
                                             static_cast<size_t>(sqlite3_column_int64(stmt, 2)), nested);
        }
    }
    // After a failed step the count and ids cover only the rows read before it.
    w.failed = step != SQLITE_DONE;
    sqlite3_reset(stmt);
    return w;
}
