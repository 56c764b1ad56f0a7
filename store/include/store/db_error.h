// The line that reports a failed SQLite call with the connection's reason.
#ifndef JX_STORE_DB_ERROR_H
#define JX_STORE_DB_ERROR_H

#include <sqlite3.h>

namespace jx::store {

// Logs format, whose one conversion is a %s, with db's last error message,
// at the error level: one call at each of the many places that report
// SQLite's reason, in place of two. The whole line stays at the call.
void log_db_error(sqlite3 *db, const char *format) __attribute__((format(printf, 2, 0)));

}  // namespace jx::store

#endif
