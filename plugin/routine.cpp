// The collection routine: opens the database on the first call, then hands
// the host up to opcua_segments records newer than the last delivered one.
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "blob_growth.h"
#include "callbacks.h"
#include "jx_blobmsg.h"
#include "opcua_priv.h"
#include "opcua_sql.h"
#include "options.h"
#include "progress.h"
#include "query/filter_value.h"
#include "record_blob.h"
#include "store/sent_id_sql.h"
#include "store/sqlite_raii.h"

namespace {

using jx::store::SqliteText;

// Query texts from jx_build_query (asprintf).
struct CFree {
    void operator()(void *p) const { free(p); }
};
using CText = std::unique_ptr<char, CFree>;

// The columns that the queries name are read by position: a table of
// another layout would hand over one column as another.
struct NamedColumn {
    int position;
    const char *name;
};
constexpr NamedColumn kNamedColumns[] = {{COL_ID, "id"}, {COL_NAME, "name"}, {COL_DATA, "data"}};

// The stored id, all 64 bits of it: a value the plugin cannot carry must
// fail the set-up, not be read as its low 32 bits. -1 when there is none.
int64_t read_last_sent_id(sqlite3 *db, const char *sender_id) {
    int64_t id = -1;
    jx::store::Stmt stmt = jx::store::prepare(db, jx::store::kSelectLastSentId);
    if (!stmt) return id;
    if (sqlite3_bind_text(stmt.get(), 1, sender_id, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        _log(JX_LOG_ERROR, "Error preparing statement: %s\n", sqlite3_errmsg(db));
        return id;
    }
    if (sqlite3_step(stmt.get()) == SQLITE_ROW) id = sqlite3_column_int64(stmt.get(), 0);
    return id;
}

// Logs and returns false when the data query's columns are not laid out as
// the writing service makes them.
bool columns_as_read(sqlite3_stmt *data_stmt) {
    // The query adds len after the table's columns: in a table of fewer
    // columns it would be read as the data, and records handed over wrong.
    int columns = sqlite3_column_count(data_stmt) - 1;
    if (columns < COL_COUNT) {
        _log(JX_LOG_ERROR, "Table '%s' has %d columns; at least %d are needed\n", kOpcuaTable, columns,
             static_cast<int>(COL_COUNT));
        return false;
    }
    for (const NamedColumn &c : kNamedColumns) {
        const char *name = sqlite3_column_name(data_stmt, c.position);
        if (!name || sqlite3_stricmp(name, c.name) != 0) {
            _log(JX_LOG_ERROR,
                 "Table '%s' has no column %s at position %d; columns 0, 2 and 4 must be id, name and data\n",
                 kOpcuaTable, c.name, c.position);
            return false;
        }
    }
    return true;
}

// Opens the database, makes sure of the sender's row, reads the last
// delivered id and prepares the statements. False with the state closed.
bool setup(jx_instance *inst, opcua_priv *priv) {
    if (!priv->session) {
        priv->session = static_cast<opcua_session *>(sqlite3_malloc(sizeof(opcua_session)));
        if (!priv->session) {
            _log(JX_LOG_ERROR, "Unable to allocate memory for the plugin's state\n");
            return false;
        }
        *priv->session = opcua_session{};
    }
    opcua_session *session = priv->session;

    const char *path = opcua_text_option(inst, OPCUA_OPTION_DB);
    // Only the host's thread uses the connection: SQLite's mutex around
    // every call on it would guard nothing.
    priv->db = jx_open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!priv->db) {
        _log(JX_LOG_ERROR, "Failed to open database '%s'\n", path);
        return false;
    }

    {
        SqliteText sql(sqlite3_mprintf(kCreateSentIdRowFormat, inst->sender_id, inst->sender_id));
        if (!sql) {
            _log(JX_LOG_FATAL, "Unable to allocate memory\n");
            exit(1);
        }
        if (sqlite3_exec(priv->db, sql.get(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            _log(JX_LOG_ERROR,
                 "Failed to find/create sent_id_table table in the database and/or find/create sender row in the "
                 "table\n");
            opcua_close(priv, false);
            return false;
        }
    }

    // The data query reads from last + 1, which must stay an int.
    int64_t last = read_last_sent_id(priv->db, inst->sender_id);
    if (last < 0 || last >= INT32_MAX) last = -1;
    priv->last_sent_id = static_cast<int32_t>(last);
    priv->pending_id = static_cast<int32_t>(last);
    if (last < 0) {
        _log(JX_LOG_ERROR, "Failed to retrieve last sent id\n");
        opcua_close(priv, false);
        return false;
    }
    // What an earlier connection learned may not hold for this file.
    session->clear_from = priv->last_sent_id;
    session->clear_to = priv->last_sent_id;

    SqliteText fragment;
    const jx_option &names = opcua_option_of(inst, OPCUA_OPTION_FILTER_NAME);
    bool filtered = opcua_option_of(inst, OPCUA_OPTION_FILTER).value.integer == OPCUA_FILTER_NAME && names.count != 0;
    if (filtered) {
        unsigned invert = opcua_flag_option(inst, OPCUA_OPTION_FILTER_INVERT) ? 1 : 0;
        // Inverted: NOT LIKE tests joined with AND; plain: LIKE tests joined with OR.
        fragment.reset(
            jx_prepare_query_ext(names.count, invert, static_cast<int>(invert), kFilterColumn, kFilterFirstParam));
        if (!fragment) {
            opcua_close(priv, false);
            return false;
        }
    }

    CText data_sql(jx_build_query(kOpcuaTable, kDataQueryFormat, fragment.get()));
    bool ok = data_sql != nullptr;
    if (ok && sqlite3_prepare_v2(priv->db, data_sql.get(), -1, &priv->data_stmt, nullptr) != SQLITE_OK) {
        _log(JX_LOG_ERROR, "Error preparing statement: %s\n", sqlite3_errmsg(priv->db));
        ok = false;
    }
    ok = ok && columns_as_read(priv->data_stmt);
    if (ok &&
        (sqlite3_prepare_v2(priv->db, kNewestIdQuery, -1, &session->newest_stmt, nullptr) != SQLITE_OK ||
         sqlite3_prepare_v2(priv->db, jx::store::kUpdateLastSentId, -1, &session->save_stmt, nullptr) != SQLITE_OK)) {
        _log(JX_LOG_ERROR, "Error preparing statement: %s\n", sqlite3_errmsg(priv->db));
        ok = false;
    }
    // One row more than fits tells that more are waiting.
    int32_t segments = opcua_int_option(inst, OPCUA_OPTION_SEGMENTS);
    if (ok && (sqlite3_bind_int64(priv->data_stmt, 2, int64_t{segments} + 1) != SQLITE_OK ||
               sqlite3_bind_text(session->save_stmt, 2, inst->sender_id, -1, SQLITE_TRANSIENT) != SQLITE_OK)) {
        _log(JX_LOG_ERROR, "Error preparing statement: %s\n", sqlite3_errmsg(priv->db));
        ok = false;
    }
    if (ok && filtered) {
        // The binder logs its failures. A pattern left unbound matches
        // nothing: the records only it lets through would be passed over
        // for good, so the set-up fails and runs again on the next call.
        ok = jx::query::bind_filter_list(names.value.list, priv->data_stmt, kFilterFirstParam, BLOBMSG_TYPE_STRING);
    }
    if (!ok) {
        opcua_close(priv, false);
        return false;
    }
    return true;
}

// The writing service may delete and recreate its database (on a restart,
// say). An open connection would go on reading the deleted file, and in WAL
// mode even commit progress into it, so a moved file closes the state and the
// set-up runs again on the new file, from that file's own sent_id_table.
void close_if_replaced(jx_instance *inst, opcua_priv *priv) {
    int moved = 0;
    if (sqlite3_file_control(priv->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved) return;
    _log(JX_LOG_ERROR, "Database '%s' has been replaced; opening it again\n", opcua_text_option(inst, OPCUA_OPTION_DB));
    opcua_close(priv, false);
}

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
// "Repeat" as when the count came first: the id delivery cannot pass, as
// SQLite writes a number and by its type for a text or blob, so that no
// bytes of the table reach the log; or the record that does not fit.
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

// Where this call's read starts: after the last delivered id, or after the
// ids known to hold nothing for this sender right behind it.
int32_t read_start(const opcua_priv *priv) {
    const opcua_session *s = priv->session;
    int32_t last = priv->last_sent_id;
    if (s->clear_from <= last && last < s->clear_to) return s->clear_to + 1;
    return last + 1;
}

// After a read from `start` whose rows for this sender in [start, clear_end]
// were exactly the `rows` handed over, the last of them `last_id`: what the
// next read can skip. Ids ascend, so rows written later come after clear_end.
void learn_clear_ids(opcua_session *s, int32_t start, int rows, int32_t last_id, int64_t clear_end) {
    if (clear_end > INT32_MAX - 1) clear_end = INT32_MAX - 1;  // the next start must stay an int
    auto end = static_cast<int32_t>(clear_end);
    if (rows > 0) {
        s->clear_from = last_id;
        s->clear_to = end > last_id ? end : last_id;
    } else if (end >= start) {
        // Nothing for this sender from start on: joined to the ids skipped to get there.
        if (start - 1 != s->clear_to) s->clear_from = start - 1;
        s->clear_to = end;
    }
}

void reset_table(opcua_priv *priv, int64_t newest) {
    _log(JX_LOG_ERROR,
         "Table '%s' has been reset: its newest id %lld is below the last delivered id %d; "
         "it is delivered from its start\n",
         kOpcuaTable, static_cast<long long>(newest), priv->last_sent_id);
    priv->last_sent_id = 0;
    priv->pending_id = 0;
    priv->session->clear_from = 0;
    priv->session->clear_to = 0;
}

// The records of one call, read into buf inside one read transaction:
// DONE or MORE with *last_id the last record added, NOTHING when nothing
// was added. *table_reset tells that the progress moved back to 0.
int read_batch(opcua_priv *priv, int32_t segments, blob_buf *buf, int32_t *last_id, bool *table_reset) {
    opcua_session *session = priv->session;
    ReadTransaction read(priv);
    if (!read.begin()) {
        _log(JX_LOG_ERROR, "Failed to count records: %s\n", sqlite3_errmsg(priv->db));
        return JX_ROUTINE_NOTHING;
    }
    // A table dropped and made again, or emptied and started again at 1,
    // would otherwise deliver nothing until it passed the old progress.
    if (read.newest_known() && read.newest() < priv->last_sent_id) {
        reset_table(priv, read.newest());
        *table_reset = true;
    } else if (read.newest_known() && read.newest() < session->clear_to) {
        // Ids skipped as holding nothing are gone: they may come again with
        // other rows, so nothing is skipped until they are read again.
        session->clear_from = priv->last_sent_id;
        session->clear_to = priv->last_sent_id;
    }

    int32_t start = read_start(priv);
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
    // was read goes out, the rest waits. Before any row, what failed is
    // what the count used to do.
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
    learn_clear_ids(session, start, rows, *last_id, clear_end);
    return rows == 0 ? JX_ROUTINE_NOTHING : result;
}

// The buffer of one call, freed on every path.
struct BlobBuf {
    blob_buf buf{};
    ~BlobBuf() { blob_buf_free(&buf); }
};

}  // namespace

extern "C" int routine(jx_instance *inst) {
    auto *priv = static_cast<opcua_priv *>(inst->priv);
    if (priv->db) close_if_replaced(inst, priv);
    if (!priv->db && !setup(inst, priv)) return JX_ROUTINE_NOTHING;

    BlobBuf batch;
    int32_t last_id = -1;
    bool table_reset = false;
    int result = read_batch(priv, opcua_int_option(inst, OPCUA_OPTION_SEGMENTS), &batch.buf, &last_id, &table_reset);
    // Outside the read transaction, so that the write commits at once.
    if (table_reset) opcua_store_progress(priv, 0);
    if (result == JX_ROUTINE_NOTHING) return result;
    jx_plugin_set_data(inst, batch.buf.head);
    jx_debug_blob("routine", 412, batch.buf.head);
    priv->pending_id = last_id;
    if (result == JX_ROUTINE_DONE) _log_with_count(&inst->counter, JX_LOG_PROGRESS, -1, "\n");
    return result;
}
