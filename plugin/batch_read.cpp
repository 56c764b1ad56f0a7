// One call's read, stage by stage (read_stages.h), in one read transaction.
#include "batch_read.h"

#include "jx_plugin.h"
#include "opcua_facts.h"
#include "opcua_priv.h"
#include "read_stages.h"
#include "store/db_error.h"

namespace {

// The stages, from the transaction's begin to the call's result.
read_result read_stages(opcua_priv *priv, int32_t segments, blob_buf *buf) {
    opcua_session *s = priv->session;
    read_result out{JX_ROUTINE_NOTHING, -1};
    table_facts facts;
    // An unfiltered read in array mode, and a filtered one, ask whether ids
    // are unique.
    bool keys = priv->blob_type == BLOBMSG_TYPE_ARRAY || s->window.end_stmt;
    if (!opcua_watch_begin(&s->watch, priv->db, s->save.own_commits, keys, &facts)) {
        jx::store::log_db_error(priv->db, OPCUA_LINE_COUNT_FAILED_HEAD "%s\n");
        return out;
    }
    watch_report report = opcua_watch_table(priv, facts);
    opcua_skipped_after_watch(priv, facts, report);
    read_plan plan{};
    if (!opcua_plan_read(priv, facts, segments, &plan)) return out;
    read_fill fill = opcua_fill_batch(priv, plan, facts, buf);
    if (fill.end == read_end::REFUSED) return out;
    if (!plan.nested && fill.end == read_end::FULL && !opcua_table_mode_answer(priv, plan, facts, segments, &fill))
        return out;
    out.result = opcua_finish_read(priv, plan, facts, fill, segments);
    out.last_id = fill.last_id;
    return out;
}

// SQLite keeps an implicit read transaction open while any statement of
// the connection is stepped and not reset: the watch's newest_stmt,
// stepped first and reset last, holds the other queries to the state of
// the file in which it read the facts. Ending it after every read holds no
// lock between calls.
void end_read(opcua_priv *priv) {
    opcua_session *s = priv->session;
    sqlite3_reset(priv->data_stmt);
    opcua_window_end_read(&s->window);
    opcua_waiting_end_read(&s->waiting);
    opcua_watch_end(&s->watch);
}

}  // namespace

read_result opcua_read_batch(opcua_priv *priv, int32_t segments, blob_buf *buf) {
    read_result out = read_stages(priv, segments, buf);
    end_read(priv);
    return out;
}
