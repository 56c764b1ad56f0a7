// Looking again at the ids a filtered sender skipped.
#include "skipped_ids.h"

#include "opcua_priv.h"
#include "waiting_rows.h"

namespace {

// The ids of the range a call after a commit looks at again.
constexpr int32_t kRecheckIds = 64;

bool found_in(sqlite3_stmt *window_waiting, int32_t lo, int32_t hi) {
    if (hi <= lo) return false;
    waiting_count w = opcua_waiting_after(window_waiting, lo, hi, 1, true);
    return !w.failed && w.count > 0;
}

// Each call after a commit looks again at the kRecheckIds ids at the
// range's top, where a writer's second transaction lands, and at the next
// kRecheckIds below them, rolling down, so that every id of the range is
// looked at within range / kRecheckIds such calls. Either look examines the
// same number of rows on any backlog.
void recheck(skipped_ids *s, sqlite3_stmt *window_waiting, int32_t last) {
    clear_range &c = s->range;
    if (!window_waiting || !c.covers(last)) return;
    int32_t top = c.to - last > kRecheckIds ? c.to - kRecheckIds : last;
    int32_t hi = s->recheck_below;
    if (hi <= last || hi > top) hi = top;
    int32_t lo = hi - last > kRecheckIds ? hi - kRecheckIds : last;
    s->recheck_below = lo;
    if (found_in(window_waiting, top, c.to) || found_in(window_waiting, lo, hi)) c.reset(last);
}

}  // namespace

void opcua_skipped_after_watch(opcua_priv *priv, const table_facts &f, const watch_report &report) {
    opcua_session *session = priv->session;
    skipped_ids *s = &session->skipped;
    int32_t last = priv->last_sent_id;
    if (report.committed) s->range.commit_seen();
    if (report.moved) {
        s->range.reset(last);
    } else if (!report.unreadable && f.newest_known) {
        // Ids skipped as holding nothing are gone: they may come again with
        // other rows, so nothing is skipped until they are read again.
        s->range.forget_above(f.newest, last);
    }
    if (report.committed) recheck(s, session->window.waiting_stmt, last);
}
