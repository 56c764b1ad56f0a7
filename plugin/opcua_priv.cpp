// Closing an instance's state: one path for a failed set-up, a replaced
// database and teardown.
#include "opcua_priv.h"

void opcua_close(opcua_priv *priv, bool ending) {
    sqlite3_finalize(priv->data_stmt);
    priv->data_stmt = nullptr;
    if (opcua_session *s = priv->session) {
        // Each statement the session holds must be listed here: with one left unfinalized,
        // sqlite3_close below returns SQLITE_BUSY and the connection stays open with its pointer
        // lost.
        sqlite3_stmt **stmts[] = {&s->newest_stmt,      &s->save_stmt,           &s->waiting_stmt,
                                  &s->window_stmt,      &s->counter_stmt,        &s->mark_stmt,
                                  &s->window_data_stmt, &s->window_waiting_stmt, &s->cookie_stmt};
        // Nulled because the session can outlive this call, and a second close would finalize the
        // same statements twice; finalizing null does nothing.
        for (sqlite3_stmt **stmt : stmts) {
            sqlite3_finalize(*stmt);
            *stmt = nullptr;
        }
        if (ending) {
            sqlite3_free(s);
            priv->session = nullptr;
        }
    }
    sqlite3_close(priv->db);
    priv->db = nullptr;
}

int opcua_data_reprepared(const opcua_priv *priv) {
    // The last argument 0 reads the counter without resetting it, so the sum is a running total: 2
    // here and 1 for the window query give 3.
    int n = priv->data_stmt ? sqlite3_stmt_status(priv->data_stmt, SQLITE_STMTSTATUS_REPREPARE, 0) : 0;
    sqlite3_stmt *window = priv->session ? priv->session->window_data_stmt : nullptr;
    return n + (window ? sqlite3_stmt_status(window, SQLITE_STMTSTATUS_REPREPARE, 0) : 0);
}
