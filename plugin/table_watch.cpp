// Reading a call's facts and comparing them with what the connection saw.
#include "table_watch.h"

#include "jx_plugin.h"
#include "opcua_priv.h"
#include "opcua_sql.h"
#include "progress.h"
#include "skipped_ids.h"
#include "store/db_error.h"
#include "store/sqlite_raii.h"

namespace {

// FNV-1a, 64 bits: a fingerprint, not a defence against a forger.
struct fnv_hash {
    uint64_t h = 14695981039346656037ull;
    void bytes(const void *p, int n) {
        const auto *b = static_cast<const unsigned char *>(p);
        for (int i = 0; i < n; i++) h = (h ^ b[i]) * 1099511628211ull;
    }
    void value(sqlite3_stmt *stmt, int col) {
        int type = sqlite3_column_type(stmt, col);
        unsigned char t = static_cast<unsigned char>(type);
        bytes(&t, 1);
        if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
            int64_t v = sqlite3_column_int64(stmt, col);
            bytes(&v, sizeof v);
        } else if (type != SQLITE_NULL) {
            const void *p = sqlite3_column_blob(stmt, col);
            bytes(p, sqlite3_column_bytes(stmt, col));
        }
    }
};

// Level 0 is the highest id seen; level i lies 2^(i-1) to 3 * 2^(i-1) - 1
// below it, on a multiple of 2^(i-1), so that it stays while the newest id
// grows by less than that. Whatever the depth d of the ids that came again,
// a mark lies below them within 3 d.
int64_t mark_id(int64_t seen, int level) {
    if (level == 0) return seen;
    int64_t step = int64_t{1u << (level - 1)};  // level 21 at most: no 64-bit shift
    int64_t id = (seen & ~(step - 1)) - step;
    return id > 0 ? id : 0;
}

// The mark of the row at id into *out, print 0 when there is none; false
// when it cannot be read (no statement, or a failed step).
bool mark_at(sqlite3_stmt *mark_stmt, int64_t id, id_mark *out) {
    *out = id_mark{id, 0};
    if (id <= 0) return true;
    if (!mark_stmt || sqlite3_bind_int64(mark_stmt, 1, id) != SQLITE_OK) return false;
    int step = sqlite3_step(mark_stmt);
    if (step == SQLITE_ROW) {
        fnv_hash h;
        for (int col = 0; col < 4; col++) h.value(mark_stmt, col);
        out->print = h.h | 1;  // never 0, which means no row
    }
    sqlite3_reset(mark_stmt);
    return step == SQLITE_ROW || step == SQLITE_DONE;
}

// The highest mark below the top whose row is there unchanged: the ids up
// to it did not come again. 0 when none is; false when a mark cannot be
// read.
bool highest_unchanged(const table_watch *w, int64_t *out) {
    *out = 0;
    for (int i = 1; i < kMarkLevels; i++) {
        const id_mark &m = w->marks[i];
        if (m.id <= 0) break;
        if (m.id == w->marks[i - 1].id || m.print == 0) continue;
        id_mark now{};
        if (!mark_at(w->mark_stmt, m.id, &now)) return false;
        if (now.print == m.print) {
            *out = m.id;
            break;
        }
    }
    return true;
}

// The statement that reads a row's mark, from the table's columns as they
// are now: by position, so that a renamed column leaves every mark as it
// was. Null when the table has fewer than five columns or it fails.
void prepare_mark_stmt(sqlite3 *db, sqlite3_stmt **out) {
    sqlite3_finalize(*out);
    *out = nullptr;
    jx::store::Stmt columns = jx::store::prepare(db, kColumnsQuery);
    if (!columns || sqlite3_column_count(columns.get()) < COL_COUNT) return;
    jx::store::SqliteText sql(sqlite3_mprintf(
        kMarkQueryFormat, sqlite3_column_name(columns.get(), COL_TIME), sqlite3_column_name(columns.get(), COL_NAME),
        sqlite3_column_name(columns.get(), COL_SIZE), sqlite3_column_name(columns.get(), COL_DATA)));
    if (sql && sqlite3_prepare_v2(db, sql.get(), -1, out, nullptr) != SQLITE_OK) *out = nullptr;
}

// What a call must do before it reads, given the facts.
struct verdict {
    enum { READ_ON, RESET, REWIND, UNREADABLE } action;
    int64_t rewind_to;  // REWIND: the id after which records come again
    bool forget;        // READ_ON: ids the sender skipped may come again
};

verdict judge(table_watch *w, const table_facts &f, int32_t last_sent_id) {
    verdict v{verdict::READ_ON, 0, false};
    bool identity_moved = w->known && f.schema != w->schema;
    if (w->known && !identity_moved && f.data_version == w->data_version) return v;  // nobody committed

    // Without a counter, a newest id below the last delivered one is a
    // table started again, or its newest rows deleted, their ids to be
    // handed out again: the marks tell which rows stayed.
    bool below = false;
    if (f.counter_known) {
        // AUTOINCREMENT: no id comes twice while the counter stands, and an
        // emptied table keeps it.
        if (f.counter < last_sent_id || (identity_moved && w->counter >= 0 && f.counter < w->counter)) {
            v.action = verdict::RESET;
            return v;
        }
        if (w->counter >= 0 && f.counter < w->counter) v.forget = true;
        if (!identity_moved) return v;
    } else {
        below = f.newest_known && f.newest < last_sent_id;
    }
    // What an earlier run saw is not known: only the stored id. Ids handed
    // out again below it while nothing ran cannot be seen.
    if (!w->known) {
        if (below) v.action = verdict::RESET;
        return v;
    }
    if (f.newest_known && f.newest < w->seen) v.forget = true;
    const id_mark &top = w->marks[0];
    if (top.id <= 0 || top.print == 0) {
        if (below) v.action = verdict::RESET;
        return v;
    }
    id_mark now{};
    if (!mark_at(w->mark_stmt, top.id, &now)) {
        v.action = verdict::UNREADABLE;
        return v;
    }
    if (now.print == top.print && !below) return v;
    // The row at the highest id seen is gone or another: the ids above
    // some point came again, and that point lies at or above the highest
    // mark still unchanged.
    v.forget = true;
    int64_t from = 0;
    if (!highest_unchanged(w, &from)) {
        v.action = verdict::UNREADABLE;
    } else if (below && from == 0) {
        v.action = verdict::RESET;  // no row stayed
    } else if (from < last_sent_id) {
        v.action = verdict::REWIND;
        v.rewind_to = from;
    }
    return v;
}

// Takes the facts in and brings the marks up to date. A mark that cannot
// be read leaves the watch unknown, as on a new connection.
void learn(table_watch *w, const table_facts &f, bool remark_all) {
    bool moved = !w->known || f.schema != w->schema || f.data_version != w->data_version;
    w->schema = f.schema;
    w->data_version = f.data_version;
    w->counter = f.counter_known ? f.counter : -1;
    if (!w->known) remark_all = true;
    w->known = true;
    if (!moved && !remark_all) return;
    // A table without an integer newest id keeps what was seen.
    int64_t seen = f.newest_known ? (f.newest > 0 ? f.newest : 0) : w->seen;
    bool changed_top = seen != w->seen;
    w->seen = seen;
    // With AUTOINCREMENT no id comes again while the table stands: only a
    // table made again is looked for, at its top.
    int levels = f.counter_known ? 1 : kMarkLevels;
    for (int i = levels; i < kMarkLevels; i++) w->marks[i] = id_mark{};
    for (int i = 0; i < levels; i++) {
        int64_t id = mark_id(seen, i);
        if (!remark_all && id == w->marks[i].id && (i != 0 || !changed_top)) continue;
        if (i > 0 && id == w->marks[i - 1].id) {
            w->marks[i] = w->marks[i - 1];
        } else if (!mark_at(w->mark_stmt, id, &w->marks[i])) {
            w->known = false;  // learned again at the next call
            return;
        }
    }
}

void log_reset(const table_facts &f, int32_t last_sent_id) {
    if (f.counter_known && !(f.newest_known && f.newest < last_sent_id)) {
        _log(JX_LOG_ERROR,
             OPCUA_LINE_TABLE_RESET_HEAD
             "its AUTOINCREMENT counter %lld is below the last delivered id %d or what "
             "it was" OPCUA_LINE_TABLE_RESET_TAIL "\n",
             static_cast<long long>(f.counter), last_sent_id);
    } else {
        _log(JX_LOG_ERROR,
             OPCUA_LINE_TABLE_RESET_HEAD
             "its newest id %lld is below the last delivered id %d" OPCUA_LINE_TABLE_RESET_TAIL "\n",
             static_cast<long long>(f.newest), last_sent_id);
    }
}

void log_rewind(int32_t last_sent_id, int64_t to) {
    _log(JX_LOG_ERROR,
         OPCUA_LINE_TABLE_REWOUND_HEAD
         "the last delivered id was %d): the records after id %lld" OPCUA_LINE_TABLE_REWOUND_TAIL "\n",
         last_sent_id, static_cast<long long>(to));
}

// Ids travel as 32-bit values; past this id a notice says how many are left.
constexpr int64_t kHighIdNotice = 2000000000;

void notice_high_ids(table_watch *w, const table_facts &f) {
    if (!f.newest_known || f.newest <= kHighIdNotice || w->warned_high_ids) return;
    w->warned_high_ids = true;
    int64_t last = OPCUA_LAST_CARRIED_ID;
    _log(JX_LOG_NOTICE,
         "Table '%s' has reached id %lld: %lld ids are left before ids pass 2147483646, the highest a sender can "
         "carry\n",
         kOpcuaTable, static_cast<long long>(f.newest), static_cast<long long>(f.newest < last ? last - f.newest : 0));
}

// Steps a one-value statement once: its value, and false when it fails.
bool read_value(sqlite3_stmt *stmt, int32_t *out) {
    bool ok = sqlite3_step(stmt) == SQLITE_ROW;
    *out = sqlite3_column_int(stmt, 0);
    sqlite3_reset(stmt);
    return ok;
}

// Whether no two rows of the table can share an id; false where it cannot
// be read.
bool read_ids_unique(sqlite3 *db) {
    jx::store::Stmt stmt = jx::store::prepare(db, kIdsUniqueQuery);
    return stmt && sqlite3_step(stmt.get()) == SQLITE_ROW && sqlite3_column_int(stmt.get(), 0) == 1;
}

}  // namespace

bool opcua_watch_prepare(table_watch *w, sqlite3 *db) {
    bool warned = w->warned_high_ids;
    *w = table_watch{};
    w->warned_high_ids = warned;
    prepare_mark_stmt(db, &w->mark_stmt);
    if (!w->mark_stmt || sqlite3_prepare_v2(db, kNewestIdQuery, -1, &w->newest_stmt, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, kSchemaCookieQuery, -1, &w->cookie_stmt, nullptr) != SQLITE_OK) {
        jx::store::log_db_error(db, "Error preparing statement: %s\n");
        return false;
    }
    // No sqlite_sequence while no table of the file has AUTOINCREMENT.
    if (sqlite3_prepare_v2(db, kCounterQuery, -1, &w->counter_stmt, nullptr) != SQLITE_OK) w->counter_stmt = nullptr;
    return true;
}

// The data version is that of the main database as PRAGMA data_version
// states it, without a statement: the pager's counter, which moves at each
// commit of this connection too and when a read transaction finds another
// connection's commit, less this connection's own commits. The schema
// cookie stands for the table's identity: dropping and making it again
// moves the cookie, whatever root page the new table gets.
bool opcua_watch_begin(table_watch *w, sqlite3 *db, uint32_t own_commits, bool keys, table_facts *out) {
    table_facts &f = *out;
    f = table_facts{};
    if (sqlite3_step(w->newest_stmt) != SQLITE_ROW) return false;
    // max(id) of a table whose ids are not all integers is perhaps a text,
    // which says nothing. An empty table's is NULL (as is one that holds
    // only rows at NULL, which are never read): newest 0, so that a table
    // emptied without a counter is seen to start again.
    int type = sqlite3_column_type(w->newest_stmt, 0);
    f.newest_known = type == SQLITE_INTEGER || type == SQLITE_NULL;
    f.newest = sqlite3_column_int64(w->newest_stmt, 0);
    unsigned int pager = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &pager) != SQLITE_OK) return false;
    f.data_version = pager - own_commits;
    if (w->known && f.data_version == w->data_version) {
        // Nobody else committed: the schema and the counter are as they
        // were (this connection changes neither).
        f.schema = w->schema;
        f.counter_known = w->counter >= 0;
        f.counter = w->counter;
    } else {
        if (!read_value(w->cookie_stmt, &f.schema)) return false;
        // A file that had no AUTOINCREMENT table at set-up may have one now.
        if (!w->counter_stmt && f.schema != w->schema)
            sqlite3_prepare_v2(db, kCounterQuery, -1, &w->counter_stmt, nullptr);
        if (w->counter_stmt && sqlite3_step(w->counter_stmt) == SQLITE_ROW &&
            sqlite3_column_type(w->counter_stmt, 0) == SQLITE_INTEGER) {
            f.counter_known = true;
            f.counter = sqlite3_column_int64(w->counter_stmt, 0);
        }
        sqlite3_reset(w->counter_stmt);
    }
    if (!keys) return true;
    // Read again after each schema change.
    if (!w->keys_known || w->keys_schema != f.schema) {
        w->keys_known = true;
        w->keys_schema = f.schema;
        w->ids_unique = read_ids_unique(db);
    }
    f.ids_unique = w->ids_unique;
    return true;
}

watch_report opcua_watch_table(opcua_priv *priv, const table_facts &f) {
    table_watch *w = &priv->session->watch;
    watch_report report{!w->known || f.data_version != w->data_version, false, false};
    // A schema change may have renamed the columns the marks read.
    if (w->known && f.schema != w->schema) prepare_mark_stmt(priv->db, &w->mark_stmt);
    int32_t last = priv->last_sent_id;
    verdict v = judge(w, f, last);
    if (v.action == verdict::UNREADABLE) {
        report.unreadable = true;
        return report;
    }
    if (v.action == verdict::RESET && last != 0) {
        log_reset(f, last);
        opcua_progress_move(priv, progress_move::TABLE_RESET, 0);
    } else if (v.action == verdict::REWIND) {
        log_rewind(last, v.rewind_to);
        opcua_progress_move(priv, progress_move::REWOUND, static_cast<int32_t>(v.rewind_to));
    }
    // A reset with nothing delivered yet leaves nothing to read again but
    // the ids skipped.
    report.moved = v.forget || v.action != verdict::READ_ON;
    learn(w, f, report.moved);
    notice_high_ids(w, f);
    return report;
}
