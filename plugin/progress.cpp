// Storing a sender's progress, and reporting saves that fail.
#include "progress.h"

namespace {

void report_failed_save(opcua_session *session, int32_t id, const char *why) {
    uint32_t failed = ++session->failed_saves;
    if (failed == 1) {
        _log(JX_LOG_ERROR,
             "Failed to store last sent id %d: %s; a restart sends again the records after the last stored id\n", id,
             why);
    } else if (failed % kFailedSavesPerLine == 0) {
        _log(JX_LOG_ERROR, "Failed to store last sent id %d: %s (%u failures in a row)\n", id, why, failed);
    }
}
}  // namespace

void opcua_store_progress(opcua_priv *priv, int32_t id) {
    opcua_session *session = priv->session;
    sqlite3_stmt *stmt = session->save_stmt;
    int rc = sqlite3_bind_int(stmt, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) {
        report_failed_save(session, id, sqlite3_errmsg(priv->db));
        sqlite3_reset(stmt);
        return;
    }
    sqlite3_reset(stmt);
    if (session->failed_saves != 0) {
        _log(JX_LOG_NOTICE, "Stored last sent id %d again after %u failures\n", id, session->failed_saves);
        session->failed_saves = 0;
    }
}
