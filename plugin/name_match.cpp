#include "name_match.h"

#include <string.h>

#include "filtered_query.h"
#include "jx_plugin.h"
#include "opcua_sql.h"
#include "query/filter_value.h"
#include "store/db_error.h"

namespace {

void keep(name_memo *memo, const name_key &key, bool passes) {
    if (key.len > kMemoBytes) return;
    if (memo->names == kMemoNames || memo->used + key.len > kMemoBytes)
        memset(memo, 0, sizeof *memo);  // full: it starts again
    memo_slot *slot = opcua_memo_slot(memo, key);
    memcpy(memo->bytes + memo->used, key.text, key.len);
    *slot = memo_slot{key.hash, memo->used, static_cast<uint16_t>(key.len), passes};
    memo->used += static_cast<uint32_t>(key.len);
    memo->names++;
}

// Runs the filter's tests on the value, or on the text where one is given
// (it outlives the tests: no copy): 1 passes, 0 not, -1 failed, with
// SQLite's reason as the function's error.
int probe(sqlite3_context *ctx, const name_match *m, sqlite3_value *name, const uint8_t *text = nullptr,
          size_t len = 0) {
    sqlite3_stmt *stmt = m->probe;
    int bound =
        text ? sqlite3_bind_text(stmt, 1, reinterpret_cast<const char *>(text), static_cast<int>(len), SQLITE_STATIC)
             : sqlite3_bind_value(stmt, 1, name);
    int step = bound == SQLITE_OK ? sqlite3_step(stmt) : SQLITE_ERROR;
    if (step != SQLITE_ROW && step != SQLITE_DONE) sqlite3_result_error(ctx, sqlite3_errmsg(m->db), -1);
    sqlite3_reset(stmt);  // the text stays bound, never stepped before the next bind
    return step == SQLITE_ROW ? 1 : step == SQLITE_DONE ? 0 : -1;
}

// The tests of the fragment on one value named like the column.
constexpr char kProbeFormat[] = "SELECT 1 FROM (SELECT ?1 AS " OPCUA_COLUMN_NAME ") AS %s WHERE 1 %s%s";

}  // namespace

int opcua_name_miss(sqlite3_context *ctx, name_match *m, sqlite3_value *name, const name_key *key) {
    if (!key) return probe(ctx, m, name);
    m->units += kMissUnits * static_cast<int32_t>(m->patterns);
    int answer = probe(ctx, m, name, key->text, key->len);
    if (answer >= 0) keep(m->memo, *key, answer == 1);
    return answer;
}

namespace {

// opcua_name_passes(name): 1 when the name passes the sender's filter.
void name_passes(sqlite3_context *ctx, int, sqlite3_value **argv) {
    int answer = opcua_name_answer(ctx, static_cast<name_match *>(sqlite3_user_data(ctx)), argv[0]);
    if (answer >= 0) sqlite3_result_int(ctx, answer);
}

// opcua_read_spent(): 1 once a read's budget stopped it.
void read_spent(sqlite3_context *ctx, int, sqlite3_value **) {
    sqlite3_result_int(ctx, static_cast<name_match *>(sqlite3_user_data(ctx))->stopped);
}

}  // namespace

bool opcua_name_match_prepare(name_match *m, sqlite3 *db, const char *fragment, blob_attr *patterns, uint32_t count) {
    *m = name_match{};
    m->db = db;
    m->patterns = count;
    m->memo = static_cast<name_memo *>(sqlite3_malloc(sizeof(name_memo)));
    if (!m->memo) {
        _log(JX_LOG_ERROR, "Unable to allocate memory for the plugin's state\n");
        return false;
    }
    memset(m->memo, 0, sizeof *m->memo);
    if (!opcua_prepare_filtered(db, kProbeFormat, fragment, &m->probe)) return false;
    if (sqlite3_create_function_v2(db, "opcua_name_passes", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, m, name_passes, nullptr,
                                   nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(db, "opcua_read_passes", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, m, opcua_read_passes,
                                   nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_create_function_v2(db, "opcua_read_spent", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, m, read_spent, nullptr,
                                   nullptr, nullptr) != SQLITE_OK) {
        jx::store::log_db_error(db, "Error preparing statement: %s\n");
        return false;
    }
    // The binder logs its failures. A pattern left unbound matches nothing:
    // the records only it lets through would be passed over for good, so
    // the set-up fails and runs again on the next call.
    return jx::query::bind_filter_list(patterns, m->probe, kFilterFirstParam, BLOBMSG_TYPE_STRING);
}

void opcua_name_match_close(name_match *m) {
    sqlite3_finalize(m->probe);
    m->probe = nullptr;
    sqlite3_free(m->memo);
    m->memo = nullptr;
}
