#include "name_match.h"

#include <string.h>

#include "filtered_query.h"
#include "jx_plugin.h"
#include "opcua_sql.h"
#include "query/filter_value.h"

namespace {

// Which slot a name starts looking in, never 0: FNV-1a's steps on four
// bytes at a time, as a row's look-up is most of what it costs.
uint32_t name_hash(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u ^ static_cast<uint32_t>(n);
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t word;
        memcpy(&word, p + i, sizeof word);
        h = (h ^ word) * 16777619u;
    }
    for (; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return (h ^ (h >> 15)) | 1;
}

constexpr uint32_t kSlots = 2 * kMemoNames;

// Whether the n bytes at a and b are the same: names are short, and a
// call to memcmp would cost more than comparing them.
inline bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return false;
    return true;
}

// The slot of the name, or the free slot where it goes.
inline memo_slot *slot_of(name_memo *memo, uint32_t hash, const uint8_t *name, size_t len) {
    for (uint32_t i = hash % kSlots;; i = (i + 1) % kSlots) {
        memo_slot *s = &memo->slots[i];
        if (s->hash == 0 || (s->hash == hash && s->len == len && same_bytes(memo->bytes + s->at, name, len))) return s;
    }
}

void keep(name_memo *memo, memo_slot *slot, uint32_t hash, const uint8_t *name, size_t len, bool passes) {
    if (len > kMemoBytes) return;
    if (memo->names == kMemoNames || memo->used + len > kMemoBytes) {
        memset(memo, 0, sizeof *memo);  // full: it starts again
        slot = slot_of(memo, hash, name, len);
    }
    memcpy(memo->bytes + memo->used, name, len);
    *slot = memo_slot{hash, memo->used, static_cast<uint16_t>(len), passes};
    memo->used += static_cast<uint32_t>(len);
    memo->names++;
}

// Runs the filter's tests on the value, or on the text where one is given
// (it outlives the tests: no copy): 1 passes, 0 not, -1 failed, with
// SQLite's reason as the function's error.
int probe(sqlite3_context *ctx, sqlite3_stmt *stmt, sqlite3_value *name, const uint8_t *text = nullptr,
          size_t len = 0) {
    int bound =
        text ? sqlite3_bind_text(stmt, 1, reinterpret_cast<const char *>(text), static_cast<int>(len), SQLITE_STATIC)
             : sqlite3_bind_value(stmt, 1, name);
    int step = bound == SQLITE_OK ? sqlite3_step(stmt) : SQLITE_ERROR;
    if (step != SQLITE_ROW && step != SQLITE_DONE)
        sqlite3_result_error(ctx, sqlite3_errmsg(sqlite3_db_handle(stmt)), -1);
    sqlite3_reset(stmt);  // the text stays bound, never stepped before the next bind
    return step == SQLITE_ROW ? 1 : step == SQLITE_DONE ? 0 : -1;
}

// Whether the name passes the filter: a text from the memo, or from the
// tests (a NULL passes no LIKE test, plain or inverted).
int passes(sqlite3_context *ctx, name_match *m, sqlite3_value *name) {
    int type = sqlite3_value_type(name);
    if (type == SQLITE_NULL) return 0;
    if (type != SQLITE_TEXT) return probe(ctx, m->probe, name);
    // The text's bytes as they are in the row: sqlite3_value_text would copy
    // them to end them with a NUL, at every row. A text of none is "".
    const auto *text = static_cast<const uint8_t *>(sqlite3_value_blob(name));
    auto len = static_cast<size_t>(sqlite3_value_bytes(name));
    if (!text) text = reinterpret_cast<const uint8_t *>("");
    uint32_t hash = name_hash(text, len);
    memo_slot *slot = slot_of(m->memo, hash, text, len);
    if (slot->hash != 0) return slot->passes;
    m->units += kMissUnits * static_cast<int32_t>(m->patterns);
    int answer = probe(ctx, m->probe, name, text, len);
    if (answer >= 0) keep(m->memo, slot, hash, text, len, answer == 1);
    return answer;
}

// opcua_name_passes(name): 1 when the name passes the sender's filter.
void name_passes(sqlite3_context *ctx, int, sqlite3_value **argv) {
    int answer = passes(ctx, static_cast<name_match *>(sqlite3_user_data(ctx)), argv[0]);
    if (answer >= 0) sqlite3_result_int(ctx, answer);
}

// opcua_read_passes(name): the same for a read's row, which counts against
// the read's budget; the first row past it is not examined, and the read
// stops there with an error that the fill knows by `stopped`.
void read_passes(sqlite3_context *ctx, int, sqlite3_value **argv) {
    auto *m = static_cast<name_match *>(sqlite3_user_data(ctx));
    if (m->units >= m->budget) {
        m->stopped = true;
        sqlite3_result_error(ctx, "the read's budget is spent", -1);
        return;
    }
    m->units++;
    m->rows++;
    int answer = passes(ctx, m, argv[0]);
    if (answer >= 0) sqlite3_result_int(ctx, answer);
}

// The tests of the fragment on one value named like the column.
constexpr char kProbeFormat[] = "SELECT 1 FROM (SELECT ?1 AS " OPCUA_COLUMN_NAME ") AS %s WHERE 1 %s%s";

}  // namespace

bool opcua_name_match_prepare(name_match *m, sqlite3 *db, const char *fragment, blob_attr *patterns, uint32_t count) {
    *m = name_match{};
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
        sqlite3_create_function_v2(db, "opcua_read_passes", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, m, read_passes, nullptr,
                                   nullptr, nullptr) != SQLITE_OK) {
        _log(JX_LOG_ERROR, "Error preparing statement: %s\n", sqlite3_errmsg(db));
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
