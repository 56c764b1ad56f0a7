// Opening the database that an input plugin reads its records from.
#include "jx_helpers.h"
#include "jx_plugin.h"
#include "store/sqlite_raii.h"

namespace {

// How long a statement on a connection handed out here waits for a lock held
// by the process that writes the records.
constexpr int kBusyTimeoutMs = 1000;
}  // namespace

extern "C" sqlite3 *jx_open_db(const char *path, int flags) {
    sqlite3 *opened = nullptr;
    int rc = sqlite3_open_v2(path, &opened, flags, nullptr);
    // SQLite usually hands back a handle even when the open failed.
    jx::store::Connection db(opened);
    if (rc != SQLITE_OK) {
        _log(JX_LOG_ERROR, "Failed to open database '%s'\n", path);
        return nullptr;
    }
    // Only a caller that asked for exactly read-only access accepts a
    // connection SQLite could not open for writing.
    if (flags != SQLITE_OPEN_READONLY && sqlite3_db_readonly(db.get(), nullptr) != 0) {
        _log(JX_LOG_ERROR, "Database '%s' is read-only\n", path);
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    return db.release();
}
