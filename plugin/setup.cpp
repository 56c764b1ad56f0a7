// Set-up of an instance's state: the database, the sender's row, the last
// delivered id and the prepared statements of its calls.
#include "setup.h"

#include <stdlib.h>

#include "callbacks.h"
#include "filtered_query.h"
#include "jx_blobmsg.h"
#include "opcua_sql.h"
#include "options.h"
#include "store/db_error.h"
#include "store/sent_id_sql.h"
#include "store/sqlite_raii.h"

namespace {

using jx::store::SqliteText;

// Closes the state on every exit of the set-up but the one that dismisses it.
class close_unless_dismissed {
  public:
    explicit close_unless_dismissed(opcua_priv *priv) : priv_(priv) {}
    ~close_unless_dismissed() {
        if (priv_) opcua_close(priv_, false);
    }
    close_unless_dismissed(const close_unless_dismissed &) = delete;
    close_unless_dismissed &operator=(const close_unless_dismissed &) = delete;
    void dismiss() { priv_ = nullptr; }

  private:
    opcua_priv *priv_;
};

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
// not the writer's at all. A file that cannot be read (not a database,
// damaged, locked) is left to the next step, whose line names that.
bool has_records_table(sqlite3 *db) {
    sqlite3_stmt *stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, kColumnsQuery, -1, &stmt, nullptr);
    sqlite3_finalize(stmt);
    if (rc != SQLITE_ERROR) return true;
    jx::store::log_db_error(db, "Error preparing statement: %s\n");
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

// The stored id, all 64 bits of it: a value the plugin cannot carry must
// fail the set-up, not be read as its low 32 bits. -1 when there is none.
int64_t read_last_sent_id(sqlite3 *db, const char *sender_id) {
    int64_t id = -1;
    jx::store::Stmt stmt = jx::store::prepare(db, jx::store::kSelectLastSentId);
    if (!stmt) return id;
    if (sqlite3_bind_text(stmt.get(), 1, sender_id, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        jx::store::log_db_error(db, "Error preparing statement: %s\n");
        return id;
    }
    if (sqlite3_step(stmt.get()) == SQLITE_ROW) id = sqlite3_column_int64(stmt.get(), 0);
    return id;
}

// Takes the progress stored for the sender, and starts what the calls
// learn about the ids after it afresh: an earlier connection's view may not
// hold for this file. False, logged, when no id can be carried.
bool start_progress(jx_instance *inst, opcua_priv *priv) {
    // The data query reads from last + 1, which must stay an int.
    int64_t last = read_last_sent_id(priv->db, inst->sender_id);
    if (last < 0 || last >= INT32_MAX) last = -1;
    opcua_progress_move(priv, progress_move::SET_UP, static_cast<int32_t>(last));
    if (last < 0) {
        _log(JX_LOG_ERROR, "Failed to retrieve last sent id\n");
        return false;
    }
    opcua_session *s = priv->session;
    opcua_skipped_start(&s->skipped, priv->last_sent_id);
    opcua_table_mode_start(&s->table);
    // A read that failed after the stored id may have been an earlier
    // run's last: the first read steps from the stored id's row.
    s->restart = read_restart{priv->last_sent_id > 0, priv->last_sent_id - 1, priv->last_sent_id};
    return true;
}

// Prepares the call's statements, each mechanism its own, with the sender's
// name filter where one is set.
bool prepare_statements(jx_instance *inst, opcua_priv *priv) {
    opcua_session *s = priv->session;
    const jx_option &names = opcua_option_of(inst, OPCUA_OPTION_FILTER_NAME);
    bool filtered = opcua_option_of(inst, OPCUA_OPTION_FILTER).value.integer == OPCUA_FILTER_NAME && names.count != 0;
    if (filtered) {
        unsigned invert = opcua_flag_option(inst, OPCUA_OPTION_FILTER_INVERT) ? 1 : 0;
        // Inverted: NOT LIKE tests joined with AND; plain: LIKE tests joined with OR.
        SqliteText fragment(
            jx_prepare_query_ext(names.count, invert, static_cast<int>(invert), kFilterColumn, kFilterFirstParam));
        if (!fragment || !opcua_name_match_prepare(&s->match, priv->db, fragment.get(), names.value.list, names.count))
            return false;
    }
    return opcua_prepare_filtered(priv->db, kDataQueryFormat, filtered ? OPCUA_NAME_PASSES_COUNTED : nullptr,
                                  &priv->data_stmt) &&
           opcua_columns_as_read(priv->data_stmt) && opcua_waiting_prepare(&s->waiting, priv->db, filtered) &&
           opcua_window_prepare(&s->window, priv->db, filtered) && opcua_watch_prepare(&s->watch, priv->db) &&
           opcua_progress_prepare(&s->save, priv->db, inst->sender_id);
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
    close_unless_dismissed guard(priv);
    sqlite3_exec(priv->db, kCacheSizeQuery, nullptr, nullptr, nullptr);  // a hint: SQLite's default works too
    if (database_is_empty(priv->db)) {
        _log(JX_LOG_ERROR, "Database '%s' is empty; it is set up once its writer has made its tables\n", path);
        return false;
    }
    if (!has_records_table(priv->db) || !make_sender_row(inst, priv->db) || !start_progress(inst, priv) ||
        !prepare_statements(inst, priv))
        return false;
    warn_of_ids_below_one(priv->db);
    opcua_layout_start(priv);
    opcua_file_learn(&priv->session->file, priv->db);
    guard.dismiss();
    return true;
}
