// Moving and storing a sender's progress, and reporting saves that fail.
#include "progress.h"

#include "jx_plugin.h"
#include "opcua_facts.h"
#include "opcua_priv.h"
#include "store/db_error.h"
#include "store/sent_id_sql.h"

namespace {

void report_failed_save(progress_save *save, int32_t id, const char *why, const char *then) {
    uint32_t failed = ++save->failed_saves;
    if (failed == 1) {
        _log(JX_LOG_ERROR, OPCUA_LINE_SAVE_FAILED_HEAD "%d: %s; %s\n", id, why, then);
    } else if (failed % kFailedSavesPerLine == 0) {
        _log(JX_LOG_ERROR, OPCUA_LINE_SAVE_FAILED_HEAD "%d: %s (%u failures in a row)\n", id, why, failed);
    }
}

constexpr char kRestartResends[] = "a restart sends again the records after the last stored id";
constexpr char kSetUpAgain[] = "the next call sets up again and reads the progress stored there";

}  // namespace

bool opcua_progress_prepare(progress_save *save, sqlite3 *db, const char *sender_id) {
    if (sqlite3_prepare_v2(db, jx::store::kUpdateLastSentId, -1, &save->stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(save->stmt, 2, sender_id, -1, SQLITE_TRANSIENT) == SQLITE_OK)
        return true;
    jx::store::log_db_error(db, "Error preparing statement: %s\n");
    return false;
}

void opcua_progress_move(opcua_priv *priv, progress_move why, int32_t id) {
    if (why == progress_move::HANDED_OVER) {
        priv->pending_id = id;
        return;
    }
    priv->last_sent_id = why == progress_move::CONFIRMED ? priv->pending_id : id;
    priv->pending_id = priv->last_sent_id;
    if (priv->session) priv->session->save.unsaved = why != progress_move::SET_UP;
}

void opcua_progress_save(opcua_priv *priv) {
    if (!priv->db) return;  // stored once set up again, from what the table holds
    progress_save *save = &priv->session->save;
    if (!save->unsaved) return;
    save->unsaved = false;
    int32_t id = priv->last_sent_id;
    int rc = sqlite3_bind_int(save->stmt, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_step(save->stmt);
    bool row_gone = rc == SQLITE_DONE && sqlite3_changes(priv->db) == 0;
    if (rc != SQLITE_DONE || row_gone) {
        // The table dropped, or the sender's row gone (a file written over in
        // place, another tool): no later save on this connection could
        // succeed, and a row that is gone would fail in silence. The set-up
        // makes both again, as a restart would.
        bool set_up_again = row_gone || rc == SQLITE_ERROR;
        report_failed_save(save, id, row_gone ? "the sender has no row in sent_id_table" : sqlite3_errmsg(priv->db),
                           set_up_again ? kSetUpAgain : kRestartResends);
        sqlite3_reset(save->stmt);
        if (set_up_again) opcua_close(priv, false);
        return;
    }
    // Committed: the pager's data version moved by one for it.
    save->own_commits++;
    sqlite3_reset(save->stmt);
    if (save->failed_saves != 0) {
        _log(JX_LOG_NOTICE, OPCUA_LINE_SAVED_AGAIN_HEAD "%d again after %u" OPCUA_LINE_SAVED_AGAIN_TAIL "\n", id,
             save->failed_saves);
        save->failed_saves = 0;
    }
}
