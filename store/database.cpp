// Opening the database that an input plugin reads its records from.
#include "jx_helpers.h"
#include "jx_plugin.h"

namespace {

// How long a statement on a connection handed out here waits for a lock held
// by the process that writes the records.
constexpr int kBusyTimeoutMs = 1000;
}  // namespace

extern "C" sqlite3 *jx_open_db(const char *path, int flags) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK) {
        _log(JX_LOG_ERROR, "Failed to open database '%s'\n", path);
        // SQLite usually hands back a handle even when the open failed.
        sqlite3_close(db);
        return nullptr;
    }
    // Only a caller that asked for exactly read-only access accepts a
    // connection SQLite could not open for writing.
    if (flags != SQLITE_OPEN_READONLY && sqlite3_db_readonly(db, nullptr) != 0) {
        _log(JX_LOG_ERROR, "Database '%s' is read-only\n", path);
        sqlite3_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    return db;
}
