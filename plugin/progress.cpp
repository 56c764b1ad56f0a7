// Storing a sender's progress, and reporting saves that fail.
#include "progress.h"

#include "opcua_facts.h"

namespace {

void report_failed_save(opcua_session *session, int32_t id, const char *why, const char *then) {
    uint32_t failed = ++session->failed_saves;
    if (failed == 1) {
        _log(JX_LOG_ERROR, OPCUA_LINE_SAVE_FAILED_HEAD "%d: %s; %s\n", id, why, then);
    } else if (failed % kFailedSavesPerLine == 0) {
        _log(JX_LOG_ERROR, OPCUA_LINE_SAVE_FAILED_HEAD "%d: %s (%u failures in a row)\n", id, why, failed);
    }
}

constexpr char kRestartResends[] = "a restart sends again the records after the last stored id";
constexpr char kSetUpAgain[] = "the next call sets up again and reads the progress stored there";

}  // namespace

void opcua_store_progress(opcua_priv *priv, int32_t id) {
    opcua_session *session = priv->session;
    sqlite3_stmt *stmt = session->save_stmt;
    int rc = sqlite3_bind_int(stmt, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    bool row_gone = rc == SQLITE_DONE && sqlite3_changes(priv->db) == 0;
    if (rc != SQLITE_DONE || row_gone) {
        // The table dropped, or the sender's row gone (a file written over in
        // place, another tool): no later save on this connection could
        // succeed, and a row that is gone would fail in silence. The set-up
        // makes both again, as a restart would.
        bool set_up_again = row_gone || rc == SQLITE_ERROR;
        report_failed_save(session, id, row_gone ? "the sender has no row in sent_id_table" : sqlite3_errmsg(priv->db),
                           set_up_again ? kSetUpAgain : kRestartResends);
        sqlite3_reset(stmt);
        if (set_up_again) opcua_close(priv, false);
        return;
    }
    // Committed: the pager's data version moved by one for it.
    session->own_commits++;
    sqlite3_reset(stmt);
    if (session->failed_saves != 0) {
        _log(JX_LOG_NOTICE, OPCUA_LINE_SAVED_AGAIN_HEAD "%d again after %u" OPCUA_LINE_SAVED_AGAIN_TAIL "\n", id,
             session->failed_saves);
        session->failed_saves = 0;
    }
}
