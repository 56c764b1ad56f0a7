#include "store/db_error.h"

#include "jx_plugin.h"

void jx::store::log_db_error(sqlite3 *db, const char *format) {
    // The callers' literals are checked against the declaration's attribute.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    _log(JX_LOG_ERROR, format, sqlite3_errmsg(db));
#pragma GCC diagnostic pop
}
