#include "table_watch.h"

#include "opcua_sql.h"
#include "store/sqlite_raii.h"

namespace {

// FNV-1a, 64 bits: a fingerprint, not a defence against a forger.
struct Hash {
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
    int64_t step = int64_t{1} << (level - 1);
    int64_t id = (seen & ~(step - 1)) - step;
    return id > 0 ? id : 0;
}

// The highest mark below the top whose row is there unchanged: the ids up
// to it did not come again. 0 when none is; false when a mark cannot be
// read.
bool highest_unchanged(const table_watch *w, sqlite3_stmt *mark_stmt, int64_t *out) {
    *out = 0;
    for (int i = 1; i < kMarkLevels; i++) {
        const id_mark &m = w->marks[i];
        if (m.id <= 0) break;
        if (m.id == w->marks[i - 1].id || m.print == 0) continue;
        id_mark now{};
        if (!opcua_mark_at(mark_stmt, m.id, &now)) return false;
        if (now.print == m.print) {
            *out = m.id;
            break;
        }
    }
    return true;
}

}  // namespace

void opcua_prepare_mark_stmt(sqlite3 *db, sqlite3_stmt **out) {
    sqlite3_finalize(*out);
    *out = nullptr;
    jx::store::Stmt columns = jx::store::prepare(db, kColumnsQuery);
    if (!columns || sqlite3_column_count(columns.get()) < COL_COUNT) return;
    jx::store::SqliteText sql(sqlite3_mprintf(
        kMarkQueryFormat, sqlite3_column_name(columns.get(), COL_TIME), sqlite3_column_name(columns.get(), COL_NAME),
        sqlite3_column_name(columns.get(), COL_SIZE), sqlite3_column_name(columns.get(), COL_DATA)));
    if (sql && sqlite3_prepare_v2(db, sql.get(), -1, out, nullptr) != SQLITE_OK) *out = nullptr;
}

bool opcua_mark_at(sqlite3_stmt *mark_stmt, int64_t id, id_mark *out) {
    *out = id_mark{id, 0};
    if (id <= 0) return true;
    if (!mark_stmt || sqlite3_bind_int64(mark_stmt, 1, id) != SQLITE_OK) return false;
    int step = sqlite3_step(mark_stmt);
    if (step == SQLITE_ROW) {
        Hash h;
        for (int col = 0; col < 4; col++) h.value(mark_stmt, col);
        out->print = h.h | 1;  // never 0, which means no row
    }
    sqlite3_reset(mark_stmt);
    return step == SQLITE_ROW || step == SQLITE_DONE;
}

table_verdict opcua_judge_table(table_watch *w, sqlite3_stmt *mark_stmt, const table_facts &f, int32_t last_sent_id,
                                bool *forget_clear) {
    table_verdict v{table_verdict::READ_ON, 0};
    *forget_clear = false;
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
            v.action = table_verdict::RESET;
            return v;
        }
        if (w->counter >= 0 && f.counter < w->counter) *forget_clear = true;
        if (!identity_moved) return v;
    } else {
        below = f.newest_known && f.newest < last_sent_id;
    }
    // What an earlier run saw is not known: only the stored id. Ids handed
    // out again below it while nothing ran cannot be seen.
    if (!w->known) {
        if (below) v.action = table_verdict::RESET;
        return v;
    }
    if (f.newest_known && f.newest < w->seen) *forget_clear = true;
    const id_mark &top = w->marks[0];
    id_mark now{};
    if (top.id <= 0 || top.print == 0) {
        if (below) v.action = table_verdict::RESET;
        return v;
    }
    if (!opcua_mark_at(mark_stmt, top.id, &now)) {
        v.action = table_verdict::UNREADABLE;
        return v;
    }
    if (now.print == top.print && !below) return v;
    // The row at the highest id seen is gone or another: the ids above
    // some point came again, and that point lies at or above the highest
    // mark still unchanged.
    *forget_clear = true;
    int64_t from = 0;
    if (!highest_unchanged(w, mark_stmt, &from)) {
        v.action = table_verdict::UNREADABLE;
    } else if (below && from == 0) {
        v.action = table_verdict::RESET;  // no row stayed
    } else if (from < last_sent_id) {
        v.action = table_verdict::REWIND;
        v.rewind_to = from;
    }
    return v;
}

void opcua_learn_table(table_watch *w, sqlite3_stmt *mark_stmt, const table_facts &f, bool remark_all) {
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
        } else if (!opcua_mark_at(mark_stmt, id, &w->marks[i])) {
            w->known = false;  // learned again at the next call
            return;
        }
    }
}
