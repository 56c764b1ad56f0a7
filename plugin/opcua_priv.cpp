// Closing an instance's state: one path for a failed set-up, a replaced
// database and teardown.
#include "opcua_priv.h"

void opcua_close(opcua_priv *priv, bool ending) {
    sqlite3_finalize(priv->data_stmt);
    priv->data_stmt = nullptr;
    opcua_session *s = priv->session;
    if (s) {
        opcua_watch_close(&s->watch);
        opcua_window_close(&s->window);
        opcua_waiting_close(&s->waiting);
        opcua_progress_close(&s->save);
        opcua_name_match_close(&s->match);
    }
    // Before the session, which the connection's filter function points to.
    sqlite3_close(priv->db);
    priv->db = nullptr;
    if (s && ending) {
        sqlite3_free(s);
        priv->session = nullptr;
    }
}
