// Storing a sender's progress, and reporting saves that fail.
#include "progress.h"

#include "../store/sqlite_raii.h"
#include "opcua_sql.h"

namespace {
constexpr int kLevelNotice = 1;
constexpr int kLevelError = 4;

void report_failed_save(opcua_session *session, int32_t id, const char *why) {
    uint32_t failed = ++session->failed_saves;
    if (failed == 1) {
        _log(kLevelError,
             "Failed to store last sent id %d: %s; a restart sends again the records after the last stored id\n", id,
             why);
    } else if (failed % kFailedSavesPerLine == 0) {
        _log(kLevelError, "Failed to store last sent id %d: %s (%u failures in a row)\n", id, why, failed);
    }
}
}  // namespace

void opcua_store_progress(const jx_instance *inst, opcua_priv *priv, int32_t id) {
    jx_store::SqliteText sql(sqlite3_mprintf(kUpdateLastSentIdFormat, id, inst->sender_id));
    if (!sql) {
        report_failed_save(priv->session, id, sqlite3_errstr(SQLITE_NOMEM));
        return;
    }
    if (sqlite3_exec(priv->db, sql.get(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        report_failed_save(priv->session, id, sqlite3_errmsg(priv->db));
        return;
    }
    if (priv->session->failed_saves != 0) {
        _log(kLevelNotice, "Stored last sent id %d again after %u failures\n", id, priv->session->failed_saves);
        priv->session->failed_saves = 0;
    }
}
