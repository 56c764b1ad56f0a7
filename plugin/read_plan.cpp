// A call's read, first stage: where it starts and ends, with which
// statement, and how many records the blob takes.
#include "jx_plugin.h"
#include "opcua_facts.h"
#include "opcua_priv.h"
#include "read_stages.h"
#include "store/db_error.h"
#include "waiting_rows.h"

bool opcua_plan_read(opcua_priv *priv, const table_facts &f, int32_t segments, read_plan *plan) {
    opcua_session *s = priv->session;
    clear_range &skipped = s->skipped.range;
    int32_t last = priv->last_sent_id;
    read_plan &p = *plan;
    p.after = skipped.start(last) - 1;
    // A window pass stores progress past every id before it: only past ids
    // examined since another connection's last commit. The rows of a range
    // learned before it may have changed: they are examined again, as the
    // window's first rows.
    // A read that its budget cuts short may pass a window too: not while a
    // range learned before the commit is skipped.
    if (skipped.stale && opcua_window_cut_ahead(&s->window, f, p.after)) {
        skipped.reset(last);
        p.after = last;
    }
    p.may_pass = !skipped.stale || !skipped.covers(last);
    // Where ids may repeat, so many rows do not tell how far the read got:
    // it is bounded by its window alone.
    if (s->match.probe) opcua_name_match_start(&s->match, f.ids_unique ? s->window.rows : INT32_MAX);
    if (!opcua_window_end(&s->window, f, p.after, &p.end, &p.window_cut)) {
        jx::store::log_db_error(priv->db, OPCUA_LINE_COUNT_FAILED_HEAD "%s\n");
        return false;
    }
    p.nested = priv->blob_type == BLOBMSG_TYPE_ARRAY;
    p.capacity = p.nested ? segments : 1;
    p.budget_ends = p.window_cut && f.ids_unique;
    p.data = !p.window_cut ? priv->data_stmt : p.budget_ends ? s->window.budget_stmt : s->window.data_stmt;
    p.waiting = p.window_cut ? s->window.waiting_stmt : s->waiting.stmt;
    // Without a filter every row after the read's last is the sender's, so
    // where ids are unique the newest id tells whether more wait, without
    // reading a row past a full blob. Otherwise array mode reads that row:
    // it tells that more wait, and shows an id that the blob's last record
    // shares.
    p.newest_tells = p.nested && !s->window.end_stmt && f.newest_known && f.ids_unique;
    int64_t limit = p.nested && !p.newest_tells ? int64_t{segments} + 1 : p.capacity;
    p.step_from = p.after;
    const read_restart &restart = s->restart;
    if (restart.pending && restart.from < p.after) {
        p.step_from = restart.from;
        limit = -1;  // the rows stepped over do not count; the fill ends the read
    }
    if (!opcua_bind_read(p.data, p.step_from, p.end, limit)) {
        jx::store::log_db_error(priv->db, "Error preparing statement: %s\n");
        return false;
    }
    return true;
}
