// One call's read: the records after the sender's progress, in one read
// transaction, into the blob handed to the host.
#include "batch_read.h"

#include <string.h>

#include "blob_growth.h"
#include "callbacks.h"
#include "opcua_sql.h"
#include "record_blob.h"
#include "setup.h"
#include "store/sqlite_raii.h"
#include "table_watch.h"

namespace {

// Ids travel as 32-bit values and the next read starts after the last one.
constexpr int64_t kLastCarriedId = OPCUA_LAST_CARRIED_ID;
static_assert(kLastCarriedId == INT32_MAX - 1, "an id and the one after it fit in 32 bits");
// The ids of the clear range a call after a commit looks at again.
constexpr int32_t kRecheckIds = 64;
// A record whose data a call does not read only to learn that it waits.
constexpr size_t kLargeRecord = size_t{64} * 1024;
constexpr size_t kPresizeSlack = 512;
// Above it a notice says how many ids are left.
constexpr int64_t kHighIdNotice = 2000000000;

enum class IdCheck { OK, NOT_CARRIED, NOT_ASCENDING };

// Only an integer from 1 to kLastCarriedId can be carried: any other would
// be read as some other number (text as its leading digits, a large id as
// its low 32 bits) and move progress anywhere, even back. Within a read ids
// rise strictly: a row whose id is not above the one before would be
// passed over by the next read, which goes on after the higher one.
bool integral_real(const char *text) {
    if (!text) return false;
    if (*text == '-') text++;
    const char *digits = text;
    while (*text >= '0' && *text <= '9') text++;
    return text != digits && strcmp(text, ".0") == 0;
}

IdCheck check_id(sqlite3_stmt *stmt, int64_t before, int32_t *out) {
    int type = sqlite3_column_type(stmt, COL_ID);  // before anything converts it
    int64_t id = 0;
    if (type == SQLITE_INTEGER) {
        id = sqlite3_column_int64(stmt, COL_ID);
    } else if (type == SQLITE_FLOAT) {
        // A real is an integer when SQLite writes it as digits and ".0". Told
        // from that text: the plugin does no floating-point arithmetic, as the
        // device may have no FPU.
        if (!integral_real(reinterpret_cast<const char *>(sqlite3_column_text(stmt, COL_ID))))
            return IdCheck::NOT_CARRIED;
        id = sqlite3_column_int64(stmt, COL_ID);
    } else {
        return IdCheck::NOT_CARRIED;
    }
    if (id < 1 || id > kLastCarriedId) return IdCheck::NOT_CARRIED;
    if (id <= before) return IdCheck::NOT_ASCENDING;
    *out = static_cast<int32_t>(id);
    return IdCheck::OK;
}

// Why a call stopped before a row: its id cannot be carried or does not
// ascend, shown as SQLite writes a number and by its type for a text or
// blob, so that no bytes of the table reach the log; or the record that
// does not fit. Logged after "Repeat".
class Stop {
  public:
    // delivered: the id up to which records go out, below a repeated id.
    void bad_id(sqlite3_stmt *stmt, int64_t before, IdCheck why, int64_t delivered) {
        delivered_ = delivered;
        int type = sqlite3_column_type(stmt, COL_ID);
        const char *shown = type == SQLITE_TEXT ? "text" : type == SQLITE_BLOB ? "blob" : nullptr;
        if (!shown) shown = reinterpret_cast<const char *>(sqlite3_column_text(stmt, COL_ID));
        if (!shown) shown = "NULL";
        size_t len = strnlen(shown, sizeof shown_ - 1);
        memcpy(shown_, shown, len);
        shown_[len] = '\0';
        before_ = before;
        kind_ = why == IdCheck::NOT_ASCENDING ? NOT_ASCENDING : NOT_CARRIED;
    }
    void unaddable(int32_t id) {
        before_ = id;
        kind_ = UNADDABLE;
    }
    bool stopped() const { return kind_ != NONE; }
    // A row of the table, not the blob, stopped the read.
    bool bad_row() const { return kind_ == NOT_CARRIED || kind_ == NOT_ASCENDING; }
    void log() const {
        auto before = static_cast<long long>(before_);
        if (kind_ == NOT_CARRIED) {
            _log(JX_LOG_ERROR,
                 "The record after id %lld cannot be delivered: its id (%s) is not an integer from 1 to 2147483646\n",
                 before, shown_);
        } else if (kind_ == NOT_ASCENDING) {
            _log(JX_LOG_ERROR,
                 "The records after id %lld cannot be delivered: id %s follows id %lld, and ids must ascend\n",
                 static_cast<long long>(delivered_), shown_, before);
        } else if (kind_ == UNADDABLE) {
            _log(JX_LOG_ERROR,
                 "Record %lld cannot be added to a blob (out of memory or too large); it is retried on the next call\n",
                 before);
        }
    }

  private:
    enum { NONE, NOT_CARRIED, NOT_ASCENDING, UNADDABLE } kind_ = NONE;
    int64_t before_ = 0;
    int64_t delivered_ = 0;
    char shown_[48] = "";  // a real as SQLite writes it takes less
};

// Steps a one-value statement once: its value, and false when it fails.
bool read_value(sqlite3_stmt *stmt, int64_t *out) {
    bool ok = sqlite3_step(stmt) == SQLITE_ROW;
    *out = sqlite3_column_int64(stmt, 0);
    sqlite3_reset(stmt);
    return ok;
}

// The data version of the main database as PRAGMA data_version states it,
// without a statement: the pager's counter, which moves at each commit of
// this connection too and when a read transaction finds another
// connection's commit, less this connection's own commits.
bool read_data_version(sqlite3 *db, const opcua_session *s, int64_t *out) {
    unsigned int pager = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &pager) != SQLITE_OK) return false;
    *out = static_cast<uint32_t>(pager - s->own_commits);
    return true;
}

// One read transaction for the whole of a call's reading. SQLite keeps an
// implicit read transaction open while any statement of the connection is
// stepped and not reset: newest_stmt, stepped first and reset last, holds
// the other queries to the state of the file in which it read the facts.
// Ending it on every path holds no lock between calls.
class ReadTransaction {
  public:
    explicit ReadTransaction(opcua_priv *priv) : priv_(priv) {}
    ~ReadTransaction() {
        opcua_session *s = priv_->session;
        sqlite3_reset(priv_->data_stmt);
        sqlite3_reset(s->window_data_stmt);
        // Reset by the helpers that step them; a reset costs a few hundred
        // instructions even of a statement that did not run.
        sqlite3_stmt *self_reset[] = {s->waiting_stmt, s->window_stmt, s->window_waiting_stmt, s->mark_stmt};
        for (sqlite3_stmt *stmt : self_reset)
            if (sqlite3_stmt_busy(stmt)) sqlite3_reset(stmt);
        sqlite3_reset(s->newest_stmt);
    }
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

    // Reads the facts of opcua_data; false when the read fails. The
    // schema cookie stands for the table's identity: dropping and making
    // it again moves the cookie, whatever root page the new table gets.
    bool begin() {
        opcua_session *s = priv_->session;
        sqlite3_stmt *stmt = s->newest_stmt;
        if (sqlite3_step(stmt) != SQLITE_ROW) return false;
        // max(id) of a table whose ids are not all integers is perhaps a
        // text, which says nothing. An empty table's is NULL (as is one
        // that holds only rows at NULL, which are never read): newest 0,
        // so that a table emptied without a counter is seen to start again.
        int type = sqlite3_column_type(stmt, 0);
        facts_.newest_known = type == SQLITE_INTEGER || type == SQLITE_NULL;
        facts_.newest = sqlite3_column_int64(stmt, 0);
        if (!read_data_version(priv_->db, s, &facts_.data_version)) return false;
        const table_watch &w = s->watch;
        if (w.known && facts_.data_version == w.data_version) {
            // Nobody else committed: the schema and the counter are as they
            // were (this connection changes neither).
            facts_.schema = w.schema;
            facts_.counter_known = w.counter >= 0;
            facts_.counter = w.counter;
            return true;
        }
        if (!read_value(s->cookie_stmt, &facts_.schema)) return false;
        // A file that had no AUTOINCREMENT table at set-up may have one now.
        if (!s->counter_stmt && facts_.schema != w.schema)
            sqlite3_prepare_v2(priv_->db, kCounterQuery, -1, &s->counter_stmt, nullptr);
        if (s->counter_stmt && sqlite3_step(s->counter_stmt) == SQLITE_ROW &&
            sqlite3_column_type(s->counter_stmt, 0) == SQLITE_INTEGER) {
            facts_.counter_known = true;
            facts_.counter = sqlite3_column_int64(s->counter_stmt, 0);
        }
        sqlite3_reset(s->counter_stmt);
        return true;
    }
    const table_facts &facts() const { return facts_; }

  private:
    opcua_priv *priv_;
    table_facts facts_{};
};

// Storage for as many records as the first one as may go into the blob,
// taken at once, up to what a blob may hold: growing by doubling copies the
// blob many times over (large records: their megabytes again at each
// doubling), and passes through more storage at its peak, the old and the
// new. The ids above `after` bound the rows. A failure leaves the growth to
// the adds.
void presize(blob_buf *buf, sqlite3_stmt *row, int32_t segments, const table_facts &f, int64_t after) {
    int64_t rows = segments;
    if (f.newest_known && f.newest - after < rows) rows = f.newest - after;
    if (rows <= 1) return;
    // Before the first record goes in, so that its bytes are not copied.
    size_t room = opcua_row_room(row, true);
    // With the root's header and the room the last add keeps for the
    // host's dates.
    auto n = static_cast<size_t>(rows);
    size_t want = room > (kOpcuaBlobMost - kPresizeSlack) / n ? kOpcuaBlobMost : room * n + kPresizeSlack;
    auto have = static_cast<size_t>(buf->buflen);
    if (want <= have) return;
    blob_attr *head = buf->head;  // kept by a growth that fails
    if (!blob_buf_grow(buf, static_cast<int>(want - have)) && !buf->head) buf->head = head;
}

// SQLite prepares a data query again by itself whenever the schema moved
// (the table dropped and made again with other columns, a column dropped),
// and SELECT * then reads the new layout. The columns of the query that
// was just stepped are checked again before any row of it goes out, as the
// set-up checks them; a layout that fails is refused at every call, the
// records waiting, until the table is mended, which SQLite sees as another
// change. Each query is prepared again at its own first step after a
// change, so the sum of their counts moves at the step of the one to check.
bool layout_holds(opcua_priv *priv, sqlite3_stmt *stepped) {
    opcua_session *s = priv->session;
    int reprepared = opcua_data_reprepared(priv);
    if (reprepared != s->reprepared || !s->layout_holds) {
        s->reprepared = reprepared;
        s->layout_holds = opcua_columns_as_read(stepped);
    }
    return s->layout_holds;
}

// Whether no two rows of the table can share an id, read again after each
// schema change; false where it cannot be read.
bool ids_unique(opcua_priv *priv, const table_facts &f) {
    opcua_session *s = priv->session;
    if (s->ids_known && s->ids_schema == f.schema) return s->ids_unique;
    jx::store::Stmt stmt = jx::store::prepare(priv->db, kIdsUniqueQuery);
    bool unique = stmt && sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) == 1;
    s->ids_known = true;
    s->ids_unique = unique;
    s->ids_schema = f.schema;
    return unique;
}

// ?2 is bound in the forms without it too: SQLite numbers the parameters
// up to the highest, ?3.
bool bind_read(sqlite3_stmt *stmt, int64_t after, int64_t end, int64_t limit) {
    return sqlite3_bind_int64(stmt, 1, after) == SQLITE_OK && sqlite3_bind_int64(stmt, 2, end) == SQLITE_OK &&
           sqlite3_bind_int64(stmt, 3, limit) == SQLITE_OK;
}

// The rows for the sender waiting after an id, up to a limit, without their
// data: how many, the first two ids, and the room the first takes.
struct Waiting {
    bool failed = false;
    int count = 0;
    int64_t first = -1, second = -1, last = -1;
    size_t first_room = 0;
};

Waiting waiting_after(sqlite3_stmt *stmt, int64_t after, int64_t end, int64_t limit, bool nested) {
    Waiting w;
    if (!bind_read(stmt, after, end, limit)) {
        w.failed = true;
        return w;
    }
    int step;
    while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
        w.last = sqlite3_column_int64(stmt, 0);
        if (++w.count == 1) {
            w.first = sqlite3_column_int64(stmt, 0);
            bool has_name = sqlite3_column_type(stmt, 1) != SQLITE_NULL;
            bool has_data = sqlite3_column_type(stmt, 2) != SQLITE_NULL;
            w.first_room = opcua_record_room(has_name, static_cast<size_t>(sqlite3_column_int64(stmt, 1)) + 1, has_data,
                                             static_cast<size_t>(sqlite3_column_int64(stmt, 2)), nested);
        } else if (w.count == 2) {
            w.second = sqlite3_column_int64(stmt, 0);
        }
    }
    w.failed = step != SQLITE_DONE;
    sqlite3_reset(stmt);
    return w;
}

void reset_table(opcua_priv *priv, const table_facts &f) {
    if (f.counter_known && !(f.newest_known && f.newest < priv->last_sent_id)) {
        _log(JX_LOG_ERROR,
             OPCUA_LINE_TABLE_RESET_HEAD
             "its AUTOINCREMENT counter %lld is below the last delivered id %d or what "
             "it was" OPCUA_LINE_TABLE_RESET_TAIL "\n",
             static_cast<long long>(f.counter), priv->last_sent_id);
    } else {
        _log(JX_LOG_ERROR,
             OPCUA_LINE_TABLE_RESET_HEAD
             "its newest id %lld is below the last delivered id %d" OPCUA_LINE_TABLE_RESET_TAIL "\n",
             static_cast<long long>(f.newest), priv->last_sent_id);
    }
    priv->last_sent_id = 0;
    priv->pending_id = 0;
}

void rewind_table(opcua_priv *priv, int64_t to) {
    _log(JX_LOG_ERROR,
         OPCUA_LINE_TABLE_REWOUND_HEAD
         "the last delivered id was %d): the records after id %lld" OPCUA_LINE_TABLE_REWOUND_TAIL "\n",
         priv->last_sent_id, static_cast<long long>(to));
    priv->last_sent_id = static_cast<int32_t>(to);
    priv->pending_id = static_cast<int32_t>(to);
}

// Compares the table with what this connection saw and moves the progress
// back where ids came again; the progress to store, or -1.
int32_t watch_table(opcua_priv *priv, const table_facts &f) {
    opcua_session *s = priv->session;
    bool committed = !s->watch.known || f.data_version != s->watch.data_version;
    // The counted rows may be among those another connection deleted.
    if (committed) s->memo.valid = false;
    if (committed) s->clear.commit_seen();
    // A schema change may have renamed the columns the marks read.
    if (s->watch.known && f.schema != s->watch.schema) opcua_prepare_mark_stmt(priv->db, &s->mark_stmt);
    bool forget = false;
    table_verdict v = opcua_judge_table(&s->watch, s->mark_stmt, f, priv->last_sent_id, &forget);
    if (v.action == table_verdict::UNREADABLE) return -1;  // judged again at the next call
    int32_t store = -1;
    if (v.action == table_verdict::RESET && priv->last_sent_id == 0) {
        forget = true;  // nothing delivered yet: nothing to read again
    } else if (v.action == table_verdict::RESET) {
        reset_table(priv, f);
        store = 0;
    } else if (v.action == table_verdict::REWIND) {
        rewind_table(priv, v.rewind_to);
        store = priv->last_sent_id;
    }
    bool moved = forget || v.action != table_verdict::READ_ON;
    if (moved) s->memo.valid = false;
    if (moved) {
        s->clear.reset(priv->last_sent_id);
    } else if (f.newest_known) {
        // Ids skipped as holding nothing are gone: they may come again with
        // other rows, so nothing is skipped until they are read again.
        s->clear.forget_above(f.newest, priv->last_sent_id);
    }
    opcua_learn_table(&s->watch, s->mark_stmt, f, moved);
    if (f.newest_known && f.newest > kHighIdNotice && !s->warned_high_ids) {
        s->warned_high_ids = true;
        _log(JX_LOG_NOTICE,
             "Table '%s' has reached id %lld: %lld ids are left before ids pass 2147483646, the highest a sender "
             "can carry\n",
             kOpcuaTable, static_cast<long long>(f.newest),
             static_cast<long long>(f.newest < kLastCarriedId ? kLastCarriedId - f.newest : 0));
    }
    return store;
}

// Rows of the clear range may have become the sender's since they were
// examined: a name set after the insert, a row written below the newest
// id. Each call after a commit looks again at the kRecheckIds ids at the
// range's top, where a writer's second transaction lands, and at the next
// kRecheckIds below them, rolling down, so that every id of the range is
// looked at within range / kRecheckIds such calls. A row found ends the
// range. Either look examines the same number of rows on any backlog.
bool found_in(opcua_session *s, int32_t lo, int32_t hi) {
    if (hi <= lo) return false;
    Waiting w = waiting_after(s->window_waiting_stmt, lo, hi, 1, true);
    return !w.failed && w.count > 0;
}

void recheck_clear(opcua_priv *priv) {
    opcua_session *s = priv->session;
    clear_range &c = s->clear;
    int32_t last = priv->last_sent_id;
    if (!s->window_waiting_stmt || !(c.from <= last && last < c.to)) return;
    int32_t top = c.to - last > kRecheckIds ? c.to - kRecheckIds : last;
    int32_t hi = s->recheck_below;
    if (hi <= last || hi > top) hi = top;
    int32_t lo = hi - last > kRecheckIds ? hi - kRecheckIds : last;
    s->recheck_below = lo;
    if (found_in(s, top, c.to) || found_in(s, lo, hi)) c.reset(last);
}

// Whether a filtered read from after `after` is cut to a window.
bool cut_ahead(const opcua_session *s, const table_facts &f, int64_t after) {
    return s->window_stmt && f.newest_known && f.newest - after > s->window_rows;
}

// The last id of a filtered read from after `after`: the window's last row,
// or kLastCarriedId when fewer rows wait. False when the read fails.
bool window_end(opcua_session *s, const table_facts &f, int64_t after, int64_t *end, bool *cut) {
    *end = kLastCarriedId;
    *cut = false;
    if (!cut_ahead(s, f, after)) return true;
    sqlite3_stmt *stmt = s->window_stmt;
    if (sqlite3_bind_int64(stmt, 1, after) != SQLITE_OK || sqlite3_bind_int(stmt, 2, s->window_rows - 1) != SQLITE_OK)
        return false;
    int step = sqlite3_step(stmt);
    if (step == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_INTEGER) {
        int64_t id = sqlite3_column_int64(stmt, 0);
        if (id > after && id < kLastCarriedId) {
            *end = id;
            *cut = true;
        }
    }
    sqlite3_reset(stmt);
    return step == SQLITE_ROW || step == SQLITE_DONE;
}

// Whether more than opcua_segments records wait from after on, in table
// mode, where each call hands over one (`delivered`): the count of up to
// opcua_segments + 1 rows is kept from call to call and only moved on,
// so that a call steps a few rows whatever opcua_segments is. False with
// *failed when a read fails; *next_id the row after the one handed over.
bool more_after_one(opcua_session *s, sqlite3_stmt *waiting, int64_t after, int64_t delivered, int64_t end,
                    int32_t segments, int64_t *next_id, bool *failed) {
    waiting_memo &m = s->memo;
    Waiting next = waiting_after(waiting, delivered, end, 1, false);
    *failed = next.failed;
    *next_id = next.first;
    if (next.failed || next.count == 0 || segments == 1) {
        m.valid = false;
        return !next.failed && next.count > 0;
    }
    int64_t need = int64_t{segments} + 1;
    int64_t rows = 0;
    int64_t last = -1;
    bool same = m.valid && m.end == end;
    if (same && after == m.after) {
        rows = m.rows;  // the same start: a delivery failed
        last = m.last;
    } else if (same && after >= m.first && after < m.second) {
        rows = m.rows - 1;  // the record counted first went out
        last = m.last;
    } else {
        Waiting all = waiting_after(waiting, after, end, need, false);
        if (all.failed) {
            *failed = true;
            m.valid = false;
            return false;
        }
        rows = all.count;
        last = all.last;
    }
    if (rows < need && last > 0) {
        Waiting more = waiting_after(waiting, last, end, need - rows, false);
        if (more.failed) {
            *failed = true;
            m.valid = false;
            return false;
        }
        rows += more.count;
        if (more.count > 0) last = more.last;
    }
    m = waiting_memo{true, after, delivered, next.first, last, end, rows};
    return rows > segments;
}

// Whether the row's id is at or below `after`, where a read stepping from
// below it goes on: an integer, or a real below it or equal to it (the
// one sort of real the plugin carries, told by its text as check_id does).
bool at_or_below(sqlite3_stmt *stmt, int64_t after) {
    int type = sqlite3_column_type(stmt, COL_ID);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return false;  // texts and blobs sort above numbers
    int64_t id = sqlite3_column_int64(stmt, COL_ID);                   // a real truncated toward 0
    if (type == SQLITE_INTEGER || id < after) return id <= after;
    return id == after && integral_real(reinterpret_cast<const char *>(sqlite3_column_text(stmt, COL_ID)));
}

// A read that a row stopped (a failed step, an id that cannot be carried
// or does not ascend) after `reached` makes the next reads step again from
// `from`; a read that got past `reached`, stepping on to `got_to`, ends
// that.
void note_reread(reread_state *r, bool stopped, int64_t from, int64_t reached, int64_t got_to) {
    if (stopped) {
        *r = reread_state{true, from, reached};
    } else if (r->pending && got_to > r->past) {
        r->pending = false;
    }
}

}  // namespace

int opcua_read_batch(opcua_priv *priv, int32_t segments, blob_buf *buf, int32_t *last_id, int32_t *store_id) {
    opcua_session *session = priv->session;
    *store_id = -1;
    ReadTransaction read(priv);
    // No count runs; the failure keeps the text hosts and operators match on.
    if (!read.begin()) {
        _log(JX_LOG_ERROR, "Failed to count records: %s\n", sqlite3_errmsg(priv->db));
        return JX_ROUTINE_NOTHING;
    }
    const table_facts &facts = read.facts();
    bool committed = !session->watch.known || facts.data_version != session->watch.data_version;
    *store_id = watch_table(priv, facts);
    if (committed) recheck_clear(priv);

    int64_t after = session->clear.start(priv->last_sent_id) - 1;
    // A window pass stores progress past every id before it: only past ids
    // examined since the last commit of another connection. Rows of a
    // range learned before it may have changed; they are examined again
    // as the window's first rows.
    if (cut_ahead(session, facts, after) && session->clear.stale) {
        session->clear.reset(priv->last_sent_id);
        after = priv->last_sent_id;
    }
    int64_t end = kLastCarriedId;
    bool window_cut = false;
    bool array = priv->blob_type == BLOBMSG_TYPE_ARRAY;
    // Grows only through opcua_blob_grow, so that no blob handed over can
    // state a length other than its extent.
    opcua_blob_buf_init(buf, static_cast<int>(priv->blob_type));
    if (!window_end(session, facts, after, &end, &window_cut)) {
        _log(JX_LOG_ERROR, "Failed to count records: %s\n", sqlite3_errmsg(priv->db));
        return JX_ROUTINE_NOTHING;
    }
    sqlite3_stmt *data = window_cut ? session->window_data_stmt : priv->data_stmt;
    sqlite3_stmt *waiting = window_cut ? session->window_waiting_stmt : session->waiting_stmt;
    int rows = 0;            // added to the blob
    int64_t before = after;  // the id the next row must pass
    int64_t next_id = -1;    // the first row for this sender left for a later call, when known
    size_t largest = 0;      // the most room a record of this call took
    bool ran_out = false;    // every row for the sender up to end was read
    bool more = false;       // more records wait than the blob holds
    bool cut_short = false;
    bool failed = false;
    size_t length_before_last = 0;  // the blob's length before its last record
    int32_t id_before_last = -1;
    Stop stop;

    // Without a filter every row after the read's last is the sender's, so
    // where ids are unique the newest id tells whether more wait, without
    // reading a row past a full blob (a row's decoding, columns copied, per
    // call). Otherwise array mode reads that row: it tells that more wait,
    // and shows an id that the blob's last record shares.
    bool newest_tells =
        array && !session->window_stmt && facts.newest_known && ids_unique(priv, facts);  // a window needs a filter
    int64_t limit = array && !newest_tells ? int64_t{segments} + 1 : array ? segments : 1;
    // After a read that failed, SQLite's seek to the row after the failed
    // one can land past a damaged row and miss it: the read steps again
    // from where the failed read started, over the rows it already read.
    int64_t step_from = after;
    if (session->reread.pending && session->reread.from < after) {
        step_from = session->reread.from;
        limit = -1;  // the rows stepped over do not count; the loop ends the read
    }
    if (!bind_read(data, step_from, end, limit)) {
        _log(JX_LOG_ERROR, "Error preparing statement: %s\n", sqlite3_errmsg(priv->db));
        return JX_ROUTINE_NOTHING;
    }
    while (!ran_out) {
        if (rows == segments && newest_tells) {
            more = facts.newest > before;
            ran_out = !more;
            break;
        }
        // Past a full blob of large records the next one is only looked at.
        if (rows == segments && largest > kLargeRecord) {
            Waiting w = waiting_after(waiting, before, end, 1, array);
            more = !w.failed && w.count > 0;
            next_id = w.first;
            ran_out = !w.failed && w.count == 0;
            break;
        }
        // A next record that cannot go in is known before its data is read.
        if (rows > 0 && rows < segments && !opcua_blob_has_room(buf, 2 * largest)) {
            Waiting w = waiting_after(waiting, before, end, 1, array);
            if (w.failed) {
                failed = true;
                break;
            }
            if (w.count == 0) {
                ran_out = true;
                break;
            }
            if (!opcua_blob_has_room(buf, w.first_room)) {
                cut_short = true;
                next_id = w.first;
                break;
            }
        }
        int step = sqlite3_step(data);
        if (step != SQLITE_ROW) {
            ran_out = step == SQLITE_DONE;
            failed = !ran_out;
            break;
        }
        if (rows == 0 && !layout_holds(priv, data)) return JX_ROUTINE_NOTHING;
        if (step_from < after && before == after && at_or_below(data, after)) continue;  // up to where it goes on
        int32_t id = -1;
        IdCheck check = check_id(data, before, &id);
        if (check == IdCheck::NOT_ASCENDING && rows > 0) {
            // Progress cannot tell two rows of one id apart: the record
            // added under it goes back, and delivery stops before both.
            opcua_blob_cut(buf, length_before_last);
            rows--;
            *last_id = id_before_last;
            stop.bad_id(data, before, check, id_before_last);
            break;
        }
        if (rows == segments) {
            more = true;
            if (check == IdCheck::OK) next_id = id;
            break;
        }
        if (check != IdCheck::OK) {
            stop.bad_id(data, before, check, before);
            break;
        }
        if (rows == 0 && array && buf->head) presize(buf, data, segments, facts, after);
        length_before_last = opcua_blob_length(buf);
        id_before_last = static_cast<int32_t>(before);
        // A record that cannot be added whole is left out, never handed
        // over half-built.
        size_t used = buf->head ? blob_pad_len(buf->head) : 0;
        if (!buf->head || !opcua_add_record(buf, data, array)) {
            if (rows == 0) {
                stop.unaddable(id);
            } else {
                cut_short = true;  // the record waits for the next call
            }
            next_id = id;
            break;
        }
        size_t room = blob_pad_len(buf->head) - used;
        if (room > largest) largest = room;
        rows++;
        *last_id = id;
        before = id;
        if (!array) {
            // A table-mode blob holds exactly one record; whether more wait
            // is read by id and name alone.
            bool count_failed = false;
            more = more_after_one(session, waiting, after, id, end, segments, &next_id, &count_failed);
            if (count_failed) {
                _log(JX_LOG_ERROR, "Failed to count records: %s\n", sqlite3_errmsg(priv->db));
                return JX_ROUTINE_NOTHING;
            }
            ran_out = next_id < 0;
            break;
        }
    }
    // An error, not the end of the rows (a damaged file, no memory): what
    // was read goes out, the rest waits. A failure before any row keeps the
    // text hosts and operators match on, though no count runs.
    if (failed) {
        _log(JX_LOG_ERROR, rows == 0 ? "Failed to count records: %s\n" : OPCUA_LINE_READ_FAILED_HEAD "%s\n",
             sqlite3_errmsg(priv->db));
    }
    note_reread(&session->reread, failed || stop.bad_row(), step_from, before > after ? before : after,
                ran_out ? end : before);

    // A read that stopped early answers on the count it would have made:
    // up to opcua_segments + 1 rows from its start.
    if (!failed && (stop.stopped() || cut_short)) {
        Waiting w = waiting_after(waiting, after, end, int64_t{segments} + 1, array);
        more = !w.failed && w.count > segments;
    }

    int result = JX_ROUTINE_DONE;
    if (more) {
        _log(JX_LOG_PROGRESS, "Repeat\n");
        result = JX_ROUTINE_MORE;
    }
    stop.log();
    if (cut_short || (failed && rows > 0)) result = JX_ROUTINE_MORE;

    // What the next read can skip: every row for this sender up to the
    // window's end, or the newest id, went into the blob when the read ran
    // out and all it read was added.
    int64_t clear_end = rows > 0 ? *last_id : after;
    if (!failed && !stop.stopped() && ran_out && (window_cut || facts.newest_known)) {
        clear_end = window_cut ? end : facts.newest;
    } else if (next_id > 0) {
        clear_end = next_id - 1;
    }
    session->clear.learn(static_cast<int32_t>(after + 1), rows, *last_id, clear_end);

    if (rows == 0 && window_cut && ran_out && !failed && !stop.stopped()) {
        // A whole window without a row for this sender: its progress moves
        // past it, so that a restart does not examine it again.
        long long first = after;
        _log(JX_LOG_NOTICE, OPCUA_LINE_PASSED_WINDOW_HEAD "%lld to %lld" OPCUA_LINE_PASSED_WINDOW_TAIL "\n", first + 1,
             static_cast<long long>(end));
        priv->last_sent_id = static_cast<int32_t>(end);
        priv->pending_id = priv->last_sent_id;
        session->clear.reset(priv->last_sent_id);
        *store_id = priv->last_sent_id;
    }
    return rows == 0 ? JX_ROUTINE_NOTHING : result;
}
