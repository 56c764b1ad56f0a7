#include "table_mode.h"

#include "jx_plugin.h"
#include "opcua_facts.h"
#include "opcua_priv.h"
#include "store/db_error.h"
#include "waiting_rows.h"

namespace {

// The count of up to segments + 1 rows from `after`, moved on from the one
// kept where it still holds: no other connection committed since, and the
// read starts where it did (a delivery failed) or right after the record
// counted first (it went out).
bool count_waiting(table_mode_count *c, const read_plan &p, uint32_t dv, int64_t delivered, int64_t next,
                   int32_t segments, bool *failed) {
    int64_t need = int64_t{segments} + 1;
    int64_t rows = 0;
    int64_t last = -1;
    bool same = c->valid && c->end == p.end && c->data_version == dv;
    if (same && p.after == c->after) {
        rows = c->rows;
        last = c->last;
    } else if (same && p.after >= c->first && p.after < c->second) {
        rows = c->rows - 1;
        last = c->last;
    } else {
        waiting_count all = opcua_waiting_after(p.waiting, p.after, p.end, need, false);
        if (all.failed) {
            *failed = true;
            return false;
        }
        rows = all.count;
        last = all.last;
    }
    if (rows < need && last > 0) {
        waiting_count more = opcua_waiting_after(p.waiting, last, p.end, need - rows, false);
        if (more.failed) {
            *failed = true;
            return false;
        }
        rows += more.count;
        if (more.count > 0) last = more.last;
    }
    *c = table_mode_count{true, dv, p.after, delivered, next, last, p.end, rows};
    return rows > segments;
}

}  // namespace

bool opcua_table_mode_answer(opcua_priv *priv, const read_plan &plan, const table_facts &f, int32_t segments,
                             read_fill *fill) {
    table_mode_count *c = &priv->session->table;
    waiting_count next = opcua_waiting_after(plan.waiting, fill->last_id, plan.end, 1, false);
    bool failed = next.failed;
    fill->next_id = next.first;
    if (failed || next.count == 0 || segments == 1) {
        c->valid = false;
        fill->more = !failed && next.count > 0;
    } else {
        fill->more = count_waiting(c, plan, f.data_version, fill->last_id, next.first, segments, &failed);
        if (failed) c->valid = false;
    }
    if (failed) {
        jx::store::log_db_error(priv->db, OPCUA_LINE_COUNT_FAILED_HEAD "%s\n");
        return false;
    }
    if (fill->next_id < 0) fill->end = read_end::RAN_OUT;
    return true;
}
