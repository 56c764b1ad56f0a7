// sent_id_table: per sender, the id of the last record delivered to it.
#include "jx_helpers.h"
#include "jx_plugin.h"
#include "store/db_error.h"
#include "store/sent_id_sql.h"
#include "store/sqlite_raii.h"

namespace {

// The statement is finalized before the caller's function returns, so
// SQLite need not copy the sender id.
bool bind_sender(sqlite3 *db, sqlite3_stmt *stmt, int index, const char *sender_id) {
    if (sqlite3_bind_text(stmt, index, sender_id, -1, SQLITE_STATIC) != SQLITE_OK) {
        jx::store::log_db_error(db, "Error binding parameter in statement: %s\n");
        return false;
    }
    return true;
}

}  // namespace

extern "C" int jx_init_sent_id_table(sqlite3 *db, const char *sender_id) {
    if (sqlite3_exec(db, jx::store::kCreateSentIdTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
        _log(JX_LOG_ERROR, "Failed to create sent_id_table table in the database\n");
        return 1;
    }
    jx::store::Stmt stmt = jx::store::prepare(db, jx::store::kInsertSenderIfAbsent);
    if (!stmt) {
        jx::store::log_db_error(db, "Failed to prepare sent id table creation query: %s\n");
        return 1;
    }
    if (!bind_sender(db, stmt.get(), 1, sender_id)) return 1;
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        jx::store::log_db_error(db, "Inserting last sent id failed: %s\n");
        return 1;
    }
    return 0;
}

extern "C" int jx_update_sent_id_table(sqlite3 *db, const char *sender_id, int64_t last_sent_id) {
    jx::store::Stmt stmt = jx::store::prepare(db, jx::store::kUpdateLastSentId);
    if (!stmt) {
        jx::store::log_db_error(db, "Failed to prepare update statement: %s\n");
        return 1;
    }
    if (sqlite3_bind_int64(stmt.get(), 1, last_sent_id) != SQLITE_OK) {
        jx::store::log_db_error(db, "Error binding parameter in statement: %s\n");
        return 1;
    }
    if (!bind_sender(db, stmt.get(), 2, sender_id)) return 1;
    // A sender without a row changes nothing, which is not a failure.
    if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
        jx::store::log_db_error(db, "Updating last sent id failed: %s\n");
        return 1;
    }
    return 0;
}

extern "C" int jx_get_sent_id_table(sqlite3 *db, const char *sender_id, int64_t *last_sent_id) {
    jx::store::Stmt stmt = jx::store::prepare(db, jx::store::kSelectLastSentId);
    if (!stmt) {
        jx::store::log_db_error(db, "Failed to prepare select statement: %s\n");
        return 1;
    }
    if (!bind_sender(db, stmt.get(), 1, sender_id)) return 1;
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
        jx::store::log_db_error(db, "Getting last sent id failed: %s\n");
        return 1;
    }
    // A NULL column reads as 0.
    *last_sent_id = sqlite3_column_int64(stmt.get(), 0);
    return 0;
}
