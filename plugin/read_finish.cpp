// A call's read, last stage: the fill's end as the call's result, what the
// next read may skip, and a window passed.
#include "jx_plugin.h"
#include "opcua_facts.h"
#include "opcua_priv.h"
#include "progress.h"
#include "read_stages.h"
#include "store/db_error.h"
#include "waiting_rows.h"

namespace {

// The id of the data query's current row as SQLite writes a number, and by
// its type for a text or blob, so that no bytes of the table reach the log.
const char *shown_id(sqlite3_stmt *stmt) {
    int type = sqlite3_column_type(stmt, COL_ID);
    if (type == SQLITE_TEXT) return "text";
    if (type == SQLITE_BLOB) return "blob";
    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, COL_ID));
    return text ? text : "NULL";
}

// Why the fill stopped before a row, logged after "Repeat".
void log_stop(const read_plan &p, const read_fill &fill) {
    if (fill.end == read_end::UNADDABLE) {
        _log(JX_LOG_ERROR,
             "Record %d cannot be added to a blob (out of memory or too large); it is retried on the next call\n",
             static_cast<int32_t>(fill.next_id));
    } else if (fill.end == read_end::BAD_ID && fill.bad.kind == bad_row::NOT_CARRIED) {
        _log(JX_LOG_ERROR,
             "The record after id %d cannot be delivered: its id (%s) is not an integer from 1 to 2147483646\n",
             fill.bad.before, shown_id(p.data));
    } else if (fill.end == read_end::BAD_ID) {
        _log(JX_LOG_ERROR, "The records after id %d cannot be delivered: id %s follows id %d, and ids must ascend\n",
             fill.bad.delivered, shown_id(p.data), fill.bad.before);
    }
}

// The last id a read examined, as far as it knows.
int64_t examined_to(const read_plan &p, const read_fill &fill) {
    if (fill.end == read_end::RAN_OUT) return p.end;
    return fill.end == read_end::SPENT ? fill.next_id - 1 : fill.before;
}

// A read that a row stopped makes the next reads step again from where it
// started; one that got past the row ends that.
void note_restart(read_restart *r, const read_plan &p, const read_fill &fill) {
    if (fill.end == read_end::FAILED || fill.end == read_end::BAD_ID) {
        *r = read_restart{true, p.step_from, fill.before > p.after ? fill.before : p.after};
    } else if (r->pending && examined_to(p, fill) > r->past) {
        r->pending = false;
    }
}

// What the next read can skip: every row for this sender up to the
// window's end, or the newest id, went into the blob when the read ran out;
// else the rows before the one left for a later call.
void learn_skipped(clear_range *skipped, const read_plan &p, const table_facts &f, const read_fill &fill) {
    int64_t end = fill.rows > 0 ? fill.last_id : p.after;
    if (fill.end == read_end::RAN_OUT && (p.window_cut || f.newest_known)) {
        end = p.window_cut ? p.end : f.newest;
    } else if (fill.next_id > 0) {
        end = fill.next_id - 1;
    }
    skipped->learn(static_cast<int32_t>(p.after + 1), fill.rows, fill.last_id, end);
}

// The last id a read cut short examined: its window's end, or the row
// before the one its budget stopped at; 0 when it was not cut.
int32_t cut_at(const read_plan &p, const read_fill &fill) {
    if (fill.end == read_end::SPENT) return static_cast<int32_t>(fill.next_id - 1);
    return p.window_cut && fill.end == read_end::RAN_OUT ? p.end : 0;
}

// A whole window without a row for this sender: its progress moves past
// it, so that a restart does not examine it again.
void pass_window(opcua_priv *priv, const read_plan &p, int32_t end) {
    _log(JX_LOG_NOTICE, OPCUA_LINE_PASSED_WINDOW_HEAD "%d to %d" OPCUA_LINE_PASSED_WINDOW_TAIL "\n", p.after + 1, end);
    opcua_progress_move(priv, progress_move::PASSED_WINDOW, end);
    opcua_skipped_start(&priv->session->skipped, priv->last_sent_id);
}

}  // namespace

int opcua_finish_read(opcua_priv *priv, const read_plan &p, const table_facts &f, read_fill &fill, int32_t segments) {
    opcua_session *s = priv->session;
    // An error, not the end of the rows (a damaged file, no memory): what
    // was read goes out, the rest waits.
    if (fill.end == read_end::FAILED) {
        jx::store::log_db_error(
            priv->db, fill.rows == 0 ? OPCUA_LINE_COUNT_FAILED_HEAD "%s\n" : OPCUA_LINE_READ_FAILED_HEAD "%s\n");
    }
    note_restart(&s->restart, p, fill);
    int32_t cut = cut_at(p, fill);
    // Records for the sender may wait past a read cut short.
    if (cut > 0 && fill.rows > 0) fill.more = true;
    // A read that stopped early answers on the count it would have made:
    // up to opcua_segments + 1 rows from its start.
    if (fill.end == read_end::BAD_ID || fill.end == read_end::UNADDABLE || fill.end == read_end::NO_ROOM) {
        waiting_count w = opcua_waiting_after(p.waiting, p.after, p.end, int64_t{segments} + 1, p.nested);
        fill.more = !w.failed && w.count > segments;
    }
    int result = JX_ROUTINE_DONE;
    if (fill.more) {
        _log(JX_LOG_PROGRESS, "Repeat\n");
        result = JX_ROUTINE_MORE;
    }
    log_stop(p, fill);
    if (fill.end == read_end::NO_ROOM || (fill.end == read_end::FAILED && fill.rows > 0)) result = JX_ROUTINE_MORE;
    learn_skipped(&s->skipped.range, p, f, fill);
    if (p.window_cut && fill.end == read_end::RAN_OUT) opcua_window_learn(&s->window, p.after, fill.to, s->match.rows);
    if (fill.rows == 0 && cut > 0 && p.may_pass) pass_window(priv, p, cut);
    return fill.rows == 0 ? JX_ROUTINE_NOTHING : result;
}
