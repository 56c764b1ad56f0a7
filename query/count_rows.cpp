// Row counting with a prepared count statement.
#include "jx_helpers.h"
#include "jx_plugin.h"

extern "C" int32_t jx_count_rows(sqlite3_stmt *stmt, int32_t id) {
    if (sqlite3_bind_int(stmt, 1, id) != SQLITE_OK) {
        _log(JX_LOG_ERROR, "Error preparing statement\n");
        return -1;
    }
    int32_t count = 0;
    // No row and a failed step (busy, error) both count as 0.
    if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int(stmt, 0);
    sqlite3_reset(stmt);
    return count;
}
