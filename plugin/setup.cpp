// Set-up of an instance's state: the database, the sender's row, the last
// delivered id and the prepared statements of its calls.
#include "setup.h"

#include <stdlib.h>
#include <string.h>

#include <memory>

#include "batch_read.h"
#include "callbacks.h"
#include "jx_blobmsg.h"
#include "opcua_sql.h"
#include "options.h"
#include "query/filter_value.h"
#include "store/sent_id_sql.h"
#include "store/sqlite_raii.h"

namespace {

using jx::store::SqliteText;

// Query texts from jx_build_query (asprintf).
struct CFree {
    void operator()(void *p) const { free(p); }
};
using CText = std::unique_ptr<char, CFree>;

// Closes the state on every exit of the set-up but the one that dismisses it.
class CloseUnlessDismissed {
  public:
    explicit CloseUnlessDismissed(opcua_priv *priv) : priv_(priv) {}
    ~CloseUnlessDismissed() {
        if (priv_) opcua_close(priv_, false);
    }
    CloseUnlessDismissed(const CloseUnlessDismissed &) = delete;
    CloseUnlessDismissed &operator=(const CloseUnlessDismissed &) = delete;
    void dismiss() { priv_ = nullptr; }

  private:
    opcua_priv *priv_;
};

// The columns that the queries name are read by position: a table of
// another layout would hand over one column as another.
struct NamedColumn {
    int position;
    const char *name;
};
constexpr NamedColumn kNamedColumns[] = {
    {COL_ID, OPCUA_COLUMN_ID}, {COL_NAME, OPCUA_COLUMN_NAME}, {COL_DATA, OPCUA_COLUMN_DATA}};
constexpr NamedColumn kSwappedColumns[] = {{COL_TIME, OPCUA_COLUMN_SIZE}, {COL_SIZE, OPCUA_COLUMN_TIME}};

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

}  // namespace

bool opcua_columns_as_read(sqlite3_stmt *data_stmt) {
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
    // Columns 1 and 3 may have any names but each other's: the time at the
    // size's position would go out as the size, and the size as the time.
    for (const NamedColumn &c : kSwappedColumns) {
        const char *name = sqlite3_column_name(data_stmt, c.position);
        if (name && sqlite3_stricmp(name, c.name) == 0) {
            _log(JX_LOG_ERROR,
                 "Table '%s' has its column %s at position %d; columns 1 and 3 must be the time and the size\n",
                 kOpcuaTable, c.name, c.position);
            return false;
        }
    }
    return true;
}

namespace {

// The start of the database file's header as it is now on disk, read past
// SQLite's page cache; false when the file is shorter or cannot be read.
bool read_stable_header(sqlite3 *db, uint8_t out[OPCUA_STABLE_HEADER]) {
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return false;
    return file->pMethods->xRead(file, out, OPCUA_STABLE_HEADER, 0) == SQLITE_OK;
}

// Whether two header starts are of one database in place: the magic text,
// the page size, the reserved space and the payload fractions. The file
// format versions (bytes 18 and 19) are left out: a writer may turn a
// rollback-journal database into a WAL one between two calls.
bool same_database(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, 18) == 0 && memcmp(a + 20, b + 20, 4) == 0;
}

// A database of no pages, in its file and its WAL: one its writer has not
// made yet, or a file being written over in place. A table the set-up made
// in it could land between the writer's pages and leave the writer's first
// page lost, so nothing is written into it.
bool database_is_empty(sqlite3 *db) {
    jx::store::Stmt stmt = jx::store::prepare(db, kPageCountQuery);
    return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) == 0;
}

// Until its writer has made opcua_data the database is not the one to
// read: sent_id_table made now would greet a writer that looks for an
// empty database before it makes its tables, or land in a file that is
// not the writer's at all.
// A file that cannot be read (not a database, damaged, locked) is left to
// the next step, whose line names that.
bool has_records_table(sqlite3 *db) {
    jx::store::Stmt stmt = jx::store::prepare(db, kColumnsQuery);
    if (stmt || sqlite3_errcode(db) != SQLITE_ERROR) return true;
    _log(JX_LOG_ERROR, "Error preparing statement: %s\n", sqlite3_errmsg(db));
    return false;
}

bool make_sender_row(jx_instance *inst, sqlite3 *db) {
    SqliteText sql(sqlite3_mprintf(kCreateSentIdRowFormat, inst->sender_id, inst->sender_id));
    if (!sql) {
        _log(JX_LOG_FATAL, "Unable to allocate memory\n");
        exit(1);
    }
    if (sqlite3_exec(db, sql.get(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        _log(JX_LOG_ERROR,
             "Failed to find/create sent_id_table table in the database and/or find/create sender row in the "
             "table\n");
        return false;
    }
    return true;
}

// Prepares a query of jx_build_query's format with the filter fragment.
bool prepare_query(sqlite3 *db, const char *format, const char *fragment, sqlite3_stmt **out) {
    CText sql(jx_build_query(kOpcuaTable, format, fragment));
    if (!sql) return false;
    if (sqlite3_prepare_v2(db, sql.get(), -1, out, nullptr) != SQLITE_OK) {
        _log(JX_LOG_ERROR, "Error preparing statement: %s\n", sqlite3_errmsg(db));
        return false;
    }
    return true;
}

// Prepares the call's statements and binds what stays bound: the sender's
// name filter and the sender of the progress save.
bool prepare_statements(jx_instance *inst, opcua_priv *priv) {
    SqliteText fragment;
    const jx_option &names = opcua_option_of(inst, OPCUA_OPTION_FILTER_NAME);
    bool filtered = opcua_option_of(inst, OPCUA_OPTION_FILTER).value.integer == OPCUA_FILTER_NAME && names.count != 0;
    if (filtered) {
        unsigned invert = opcua_flag_option(inst, OPCUA_OPTION_FILTER_INVERT) ? 1 : 0;
        // Inverted: NOT LIKE tests joined with AND; plain: LIKE tests joined with OR.
        fragment.reset(
            jx_prepare_query_ext(names.count, invert, static_cast<int>(invert), kFilterColumn, kFilterFirstParam));
        if (!fragment) return false;
    }

    opcua_session *session = priv->session;
    if (!prepare_query(priv->db, kDataQueryFormat, fragment.get(), &priv->data_stmt)) return false;
    if (!opcua_columns_as_read(priv->data_stmt)) return false;
    if (!prepare_query(priv->db, kWaitingQueryFormat, fragment.get(), &session->waiting_stmt) ||
        (filtered &&
         (!prepare_query(priv->db, kWindowDataQueryFormat, fragment.get(), &session->window_data_stmt) ||
          !prepare_query(priv->db, kWindowWaitingQueryFormat, fragment.get(), &session->window_waiting_stmt))))
        return false;
    if (sqlite3_prepare_v2(priv->db, kNewestIdQuery, -1, &session->newest_stmt, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(priv->db, kSchemaCookieQuery, -1, &session->cookie_stmt, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(priv->db, jx::store::kUpdateLastSentId, -1, &session->save_stmt, nullptr) != SQLITE_OK ||
        (filtered && sqlite3_prepare_v2(priv->db, kWindowEndQuery, -1, &session->window_stmt, nullptr) != SQLITE_OK) ||
        sqlite3_bind_text(session->save_stmt, 2, inst->sender_id, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        _log(JX_LOG_ERROR, "Error preparing statement: %s\n", sqlite3_errmsg(priv->db));
        return false;
    }
    opcua_prepare_mark_stmt(priv->db, &session->mark_stmt);
    if (!session->mark_stmt) {
        _log(JX_LOG_ERROR, "Error preparing statement: %s\n", sqlite3_errmsg(priv->db));
        return false;
    }
    // No sqlite_sequence while no table of the file has AUTOINCREMENT.
    if (sqlite3_prepare_v2(priv->db, kCounterQuery, -1, &session->counter_stmt, nullptr) != SQLITE_OK)
        session->counter_stmt = nullptr;
    if (!filtered) return true;
    session->window_rows = opcua_window_rows(names.count);
    // The binder logs its failures. A pattern left unbound matches nothing:
    // the records only it lets through would be passed over for good, so
    // the set-up fails and runs again on the next call.
    sqlite3_stmt *with_filter[] = {priv->data_stmt, session->waiting_stmt, session->window_data_stmt,
                                   session->window_waiting_stmt};
    for (sqlite3_stmt *stmt : with_filter)
        if (!jx::query::bind_filter_list(names.value.list, stmt, kFilterFirstParam, BLOBMSG_TYPE_STRING)) return false;
    return true;
}

// Rows whose id is NULL, 0 or negative are never read; they are said once
// a set-up, so that no record is passed over without a word.
void warn_of_ids_below_one(sqlite3 *db) {
    jx::store::Stmt stmt = jx::store::prepare(db, kLowestIdQuery);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW || sqlite3_column_int(stmt.get(), 0) == 0) return;
    const char *shown = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 1));
    _log(JX_LOG_ERROR,
         "Table '%s' holds records whose id (%s, the lowest) is not an integer from 1 to 2147483646; they are never "
         "delivered\n",
         kOpcuaTable, shown ? shown : "?");
}

}  // namespace

bool opcua_setup(jx_instance *inst, opcua_priv *priv) {
    if (!priv->session) {
        priv->session = static_cast<opcua_session *>(sqlite3_malloc(sizeof(opcua_session)));
        if (!priv->session) {
            _log(JX_LOG_ERROR, "Unable to allocate memory for the plugin's state\n");
            return false;
        }
        *priv->session = opcua_session{};
    }

    const char *path = opcua_text_option(inst, OPCUA_OPTION_DB);
    // Only the host's thread uses the connection: SQLite's mutex around
    // every call on it would guard nothing.
    priv->db = jx_open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!priv->db) {
        _log(JX_LOG_ERROR, "Failed to open database '%s'\n", path);
        return false;
    }
    CloseUnlessDismissed guard(priv);
    if (database_is_empty(priv->db)) {
        _log(JX_LOG_ERROR, "Database '%s' is empty; it is set up once its writer has made its tables\n", path);
        return false;
    }
    if (!has_records_table(priv->db) || !make_sender_row(inst, priv->db)) return false;

    // The data query reads from last + 1, which must stay an int.
    int64_t last = read_last_sent_id(priv->db, inst->sender_id);
    if (last < 0 || last >= INT32_MAX) last = -1;
    priv->last_sent_id = static_cast<int32_t>(last);
    priv->pending_id = static_cast<int32_t>(last);
    if (last < 0) {
        _log(JX_LOG_ERROR, "Failed to retrieve last sent id\n");
        return false;
    }
    // What an earlier connection learned may not hold for this file.
    priv->session->clear.reset(priv->last_sent_id);
    priv->session->watch = table_watch{};
    priv->session->memo = waiting_memo{};
    priv->session->ids_known = false;
    // What an earlier run read last is not known: a read that failed after
    // the stored id may have been its last. The first read steps from the
    // stored id's row.
    priv->session->reread = reread_state{true, last > 0 ? last - 1 : 0, last};

    if (!prepare_statements(inst, priv)) return false;
    warn_of_ids_below_one(priv->db);
    opcua_session *session = priv->session;
    session->reprepared = opcua_data_reprepared(priv);
    session->layout_holds = true;
    static const char kMagic[] = "SQLite format 3";  // with its NUL, 16 bytes
    session->header_known =
        read_stable_header(priv->db, session->header) && memcmp(session->header, kMagic, sizeof kMagic) == 0;
    guard.dismiss();
    return true;
}

// The writing service may delete and recreate its database (on a restart,
// say). An open connection would go on reading the deleted file, and in WAL
// mode even commit progress into it, so a moved file closes the state and the
// set-up runs again on the new file, from that file's own sent_id_table. A
// file truncated or written over in place (its first bytes gone or changed)
// is no longer the database the connection's WAL and cache belong to: the
// same.
// Either way the connection closes without the checkpoint SQLite runs on
// close, which would write the old database's pages into the new file (or
// remove the new file's WAL beside the path).
void opcua_close_if_replaced(jx_instance *inst, opcua_priv *priv) {
    const char *path = opcua_text_option(inst, OPCUA_OPTION_DB);
    int moved = 0;
    if (sqlite3_file_control(priv->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
        _log(JX_LOG_ERROR, OPCUA_LINE_DB_HEAD "%s" OPCUA_LINE_DB_REPLACED_TAIL "\n", path);
    } else {
        const opcua_session *s = priv->session;
        uint8_t now[OPCUA_STABLE_HEADER];
        if (!s->header_known || (read_stable_header(priv->db, now) && same_database(now, s->header))) return;
        _log(JX_LOG_ERROR, OPCUA_LINE_DB_HEAD "%s" OPCUA_LINE_DB_CHANGED_TAIL "\n", path);
    }
    sqlite3_db_config(priv->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    opcua_close(priv, false);
}
