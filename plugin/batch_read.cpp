// One call's read: the records after the sender's progress, in one read
// transaction, into the blob handed to the host.
#include "batch_read.h"

#include <string.h>

#include "blob_growth.h"
#include "callbacks.h"
#include "opcua_sql.h"
#include "record_blob.h"
#include "setup.h"

namespace {

// Ids travel as 32-bit values and the next read starts after the last one:
// only an integer above the last delivered id and below INT32_MAX can be
// carried. Any other would be read as some other number (text as its
// leading digits, a large id as its low 32 bits) and move progress
// anywhere, even back.
bool deliverable_id(sqlite3_stmt *stmt, int32_t last_sent_id, int32_t *out) {
    int type = sqlite3_column_type(stmt, COL_ID);  // before anything converts it
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return false;
    int64_t id = sqlite3_column_int64(stmt, COL_ID);
    if (id <= last_sent_id || id >= INT32_MAX) return false;
    *out = static_cast<int32_t>(id);
    return true;
}

// Why a call added no record although rows were there, logged after
// "Repeat": the id delivery cannot pass, as SQLite writes a number and by
// its type for a text or blob, so that no bytes of the table reach the log;
// or the record that does not fit.
class Stop {
  public:
    void undeliverable(sqlite3_stmt *stmt) {
        int type = sqlite3_column_type(stmt, COL_ID);
        const char *shown = type == SQLITE_TEXT ? "text" : type == SQLITE_BLOB ? "blob" : nullptr;
        if (!shown) shown = reinterpret_cast<const char *>(sqlite3_column_text(stmt, COL_ID));
        if (!shown) shown = "?";
        size_t len = strnlen(shown, sizeof shown_ - 1);
        memcpy(shown_, shown, len);
        shown_[len] = '\0';
        kind_ = UNDELIVERABLE;
    }
    void unaddable(int32_t id) {
        id_ = id;
        kind_ = UNADDABLE;
    }
    void log(int32_t last_sent_id) const {
        if (kind_ == UNDELIVERABLE) {
            _log(JX_LOG_ERROR,
                 "The record after id %d cannot be delivered: its id (%s) is not an integer from 1 to 2147483646\n",
                 last_sent_id, shown_);
        } else if (kind_ == UNADDABLE) {
            _log(JX_LOG_ERROR,
                 "Record %d cannot be added to a blob (out of memory or too large); it is retried on the next call\n",
                 id_);
        }
    }

  private:
    enum { NONE, UNDELIVERABLE, UNADDABLE } kind_ = NONE;
    int32_t id_ = 0;
    char shown_[48] = "";  // a real as SQLite writes it takes less
};

// One read transaction for the whole of a call's reading. SQLite keeps an
// implicit read transaction open while any statement of the connection is
// stepped and not reset: newest_stmt, stepped first and reset last, holds
// the data query to the state of the file in which it read the newest id.
// Ending it on every path holds no lock between calls.
class ReadTransaction {
  public:
    explicit ReadTransaction(opcua_priv *priv) : priv_(priv) {}
    ~ReadTransaction() {
        sqlite3_reset(priv_->data_stmt);
        sqlite3_reset(priv_->session->newest_stmt);
    }
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

    // Reads the newest id of opcua_data; false when the read fails.
    bool begin() {
        sqlite3_stmt *stmt = priv_->session->newest_stmt;
        if (sqlite3_step(stmt) != SQLITE_ROW) return false;
        // max(id) of an empty table is NULL; of a table whose ids are not
        // all integers perhaps a text. Only an integer says something.
        newest_known_ = sqlite3_column_type(stmt, 0) == SQLITE_INTEGER;
        newest_ = sqlite3_column_int64(stmt, 0);
        return true;
    }
    bool newest_known() const { return newest_known_; }
    int64_t newest() const { return newest_; }

  private:
    opcua_priv *priv_;
    bool newest_known_ = false;
    int64_t newest_ = 0;
};

// SQLite prepares the data query again by itself whenever the schema moved
// (the table dropped and made again with other columns, a column dropped),
// and SELECT * then reads the new layout. Its columns are checked again
// before any row of it goes out, as the set-up checks them; a layout that
// fails is refused at every call, the records waiting, until the table is
// mended, which SQLite sees as another change.
bool layout_holds(opcua_session *s, sqlite3_stmt *data_stmt) {
    int reprepared = sqlite3_stmt_status(data_stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    if (reprepared != s->reprepared || !s->layout_holds) {
        s->reprepared = reprepared;
        s->layout_holds = opcua_columns_as_read(data_stmt);
    }
    return s->layout_holds;
}

void reset_table(opcua_priv *priv, int64_t newest) {
    _log(JX_LOG_ERROR,
         "Table '%s' has been reset: its newest id %lld is below the last delivered id %d; "
         "it is delivered from its start\n",
         kOpcuaTable, static_cast<long long>(newest), priv->last_sent_id);
    priv->last_sent_id = 0;
    priv->pending_id = 0;
    priv->session->clear.reset(0);
}

}  // namespace

int opcua_read_batch(opcua_priv *priv, int32_t segments, blob_buf *buf, int32_t *last_id, bool *table_reset) {
    opcua_session *session = priv->session;
    ReadTransaction read(priv);
    if (!read.begin()) {
        // No count runs; the text is the one hosts and their operators match on.
        _log(JX_LOG_ERROR, "Failed to count records: %s\n", sqlite3_errmsg(priv->db));
        return JX_ROUTINE_NOTHING;
    }
    // A table dropped and made again, or emptied and started again at 1,
    // would otherwise deliver nothing until it passed the old progress.
    if (read.newest_known() && read.newest() < priv->last_sent_id) {
        reset_table(priv, read.newest());
        *table_reset = true;
    } else if (read.newest_known()) {
        // Ids skipped as holding nothing are gone: they may come again with
        // other rows, so nothing is skipped until they are read again.
        session->clear.forget_above(read.newest(), priv->last_sent_id);
    }

    int32_t start = session->clear.start(priv->last_sent_id);
    // Grows only through opcua_blob_grow, so that no blob handed over can
    // state a length other than its extent.
    opcua_blob_buf_init(buf, static_cast<int>(priv->blob_type));
    if (sqlite3_bind_int(priv->data_stmt, 1, start) != SQLITE_OK) {
        _log(JX_LOG_ERROR, "Error preparing statement: %s\n", sqlite3_errmsg(priv->db));
        return JX_ROUTINE_NOTHING;
    }

    bool array = priv->blob_type == BLOBMSG_TYPE_ARRAY;
    bool adding = true;
    bool cut_short = false;
    int rows = 0;          // added to the blob
    int stepped = 0;       // read, at most opcua_segments + 1
    int64_t next_id = -1;  // the first row for this sender left for a later call, when known
    Stop stop;
    int step;
    while ((step = sqlite3_step(priv->data_stmt)) == SQLITE_ROW) {
        if (stepped == 0 && !layout_holds(session, priv->data_stmt)) return JX_ROUTINE_NOTHING;
        stepped++;
        int32_t id = -1;
        if (!adding) {
            // Past the blob's share a row is only counted.
            if (stepped == rows + 1 && deliverable_id(priv->data_stmt, priv->last_sent_id, &id)) next_id = id;
            continue;
        }
        // Delivery stops before a record it cannot carry, and stays there.
        if (!deliverable_id(priv->data_stmt, priv->last_sent_id, &id)) {
            if (rows == 0) stop.undeliverable(priv->data_stmt);
            adding = false;
            continue;
        }
        // A record that cannot be added whole is left out, never handed
        // over half-built.
        if (!buf->head || !opcua_add_record(buf, priv->data_stmt, array)) {
            if (rows == 0) {
                stop.unaddable(id);
            } else {
                cut_short = true;  // the record waits for the next call
            }
            next_id = id;
            adding = false;
            continue;
        }
        rows++;
        *last_id = id;
        if (!array || rows == segments) adding = false;  // a table-mode blob holds exactly one record
    }
    // An error, not the end of the rows (a damaged file, no memory): what
    // was read goes out, the rest waits. No count runs; a failure before
    // any row keeps the text that hosts and their operators match on.
    bool failed = step != SQLITE_DONE;
    if (failed) {
        _log(JX_LOG_ERROR, stepped == 0 ? "Failed to count records: %s\n" : "Failed to read records: %s\n",
             sqlite3_errmsg(priv->db));
    }

    int result = JX_ROUTINE_DONE;
    if (stepped > segments) {
        _log(JX_LOG_PROGRESS, "Repeat\n");
        result = JX_ROUTINE_MORE;
    }
    stop.log(priv->last_sent_id);
    if (cut_short || (failed && rows > 0)) result = JX_ROUTINE_MORE;

    // Every row for this sender up to the newest id went into the blob
    // when the query ran out before its limit and all it read was added.
    int64_t clear_end = rows > 0 ? *last_id : start - 1;
    if (!failed && stepped == rows && read.newest_known()) {
        clear_end = read.newest();
    } else if (next_id > 0) {
        clear_end = next_id - 1;
    }
    session->clear.learn(start, rows, *last_id, clear_end);
    return rows == 0 ? JX_ROUTINE_NOTHING : result;
}
