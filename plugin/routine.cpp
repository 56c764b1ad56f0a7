// The collection routine: opens the database on the first call, then hands
// the host up to opcua_segments records newer than the last delivered one.
#include <stdlib.h>

#include <memory>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "../query/filter_value.h"
#include "../store/sqlite_raii.h"
#include "blob_growth.h"
#include "callbacks.h"
#include "options.h"
#include "opcua_priv.h"
#include "opcua_sql.h"

namespace {

using jx_store::SqliteText;

// Query texts from jx_build_query (asprintf).
struct CFree {
    void operator()(void *p) const { free(p); }
};
using CText = std::unique_ptr<char, CFree>;

constexpr int kLevelProgress = 0;
constexpr int kLevelError = 4;
constexpr int kLevelFatal = 5;

// Column positions in opcua_data.
enum { COL_ID, COL_TIME, COL_NAME, COL_SIZE, COL_DATA, COL_COUNT };

void close_db(opcua_priv *priv) {
    sqlite3_close(priv->db);
    priv->db = nullptr;
}

// Back to the closed state: the next call runs the whole set-up again.
void close_state(opcua_priv *priv) {
    sqlite3_finalize(priv->data_stmt);
    sqlite3_finalize(priv->count_stmt);
    priv->data_stmt = nullptr;
    priv->count_stmt = nullptr;
    close_db(priv);
}

int32_t read_last_sent_id(sqlite3 *db, const char *sender_id) {
    int32_t id = -1;
    jx_store::Stmt stmt = jx_store::prepare(db, kSelectLastSentId);
    if (!stmt) return id;
    if (sqlite3_bind_text(stmt.get(), 1, sender_id, -1, SQLITE_TRANSIENT) != SQLITE_OK) {
        _log(kLevelError, "Error preparing statement: %s\n", sqlite3_errmsg(db));
        return id;
    }
    if (sqlite3_step(stmt.get()) == SQLITE_ROW) id = sqlite3_column_int(stmt.get(), 0);
    return id;
}

// Opens the database, makes sure of the sender's row, reads the last
// delivered id and prepares both statements. 0, or 1 with the state closed.
int setup(jx_instance *inst, opcua_priv *priv) {
    const char *path = opcua_text_option(inst, OPCUA_OPTION_DB);
    priv->db = jx_open_db(path, SQLITE_OPEN_READWRITE);
    if (!priv->db) {
        _log(kLevelError, "Failed to open database '%s'\n", path);
        return 1;
    }

    {
        SqliteText sql(sqlite3_mprintf(kCreateSentIdRowFormat, inst->sender_id, inst->sender_id));
        if (!sql) {
            _log(kLevelFatal, "Unable to allocate memory\n");
            exit(1);
        }
        if (sqlite3_exec(priv->db, sql.get(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            _log(kLevelError,
                 "Failed to find/create sent_id_table table in the database and/or find/create sender row in the table\n");
            close_db(priv);
            return 1;
        }
    }

    int32_t last = read_last_sent_id(priv->db, inst->sender_id);
    priv->last_sent_id = last;
    priv->pending_id = last;
    // The data query reads from last + 1, which must stay an int.
    if (last < 0 || last == INT32_MAX) {
        _log(kLevelError, "Failed to retrieve last sent id\n");
        close_db(priv);
        return 1;
    }

    SqliteText fragment;
    const jx_option &names = opcua_option_of(inst, OPCUA_OPTION_FILTER_NAME);
    bool filtered = opcua_option_of(inst, OPCUA_OPTION_FILTER).value.integer == OPCUA_FILTER_NAME && names.count != 0;
    if (filtered) {
        unsigned invert = opcua_flag_option(inst, OPCUA_OPTION_FILTER_INVERT) ? 1 : 0;
        // Inverted: NOT LIKE tests joined with AND; plain: LIKE tests joined with OR.
        fragment.reset(jx_prepare_query_ext(names.count, invert, static_cast<int>(invert), kFilterColumn,
                                            kFilterFirstParam));
        if (!fragment) {
            close_db(priv);
            return 1;
        }
    }

    CText data_sql(jx_build_query(kOpcuaTable, kDataQueryFormat, fragment.get()));
    CText count_sql(jx_build_query(kOpcuaTable, kCountQueryFormat, fragment.get()));
    bool ok = data_sql && count_sql;
    if (ok && sqlite3_prepare_v2(priv->db, data_sql.get(), -1, &priv->data_stmt, nullptr) != SQLITE_OK) {
        _log(kLevelError, "Error preparing statement: %s\n", sqlite3_errmsg(priv->db));
        ok = false;
    }
    // The query adds len after the table's columns: in a table of fewer
    // columns it would be read as the data, and records handed over wrong.
    if (ok && sqlite3_column_count(priv->data_stmt) <= COL_COUNT) {
        _log(kLevelError, "Table '%s' has %d columns; at least %d are needed\n", kOpcuaTable,
             sqlite3_column_count(priv->data_stmt) - 1, static_cast<int>(COL_COUNT));
        ok = false;
    }
    if (ok && sqlite3_prepare_v2(priv->db, count_sql.get(), -1, &priv->count_stmt, nullptr) != SQLITE_OK)
        ok = false;
    int32_t segments = opcua_int_option(inst, OPCUA_OPTION_SEGMENTS);
    if (ok && (sqlite3_bind_int(priv->data_stmt, 2, segments) != SQLITE_OK ||
               sqlite3_bind_int64(priv->count_stmt, 2, int64_t{segments} + 1) != SQLITE_OK)) {
        _log(kLevelError, "Error preparing statement: %s\n", sqlite3_errmsg(priv->db));
        ok = false;
    }
    if (ok && filtered) {
        // The binder logs its failures. A pattern left unbound matches
        // nothing: the records only it lets through would be passed over
        // for good, so the set-up fails and runs again on the next call.
        ok = jxq::bind_filter_list(names.value.list, priv->data_stmt, kFilterFirstParam, BLOBMSG_TYPE_STRING) &&
             jxq::bind_filter_list(names.value.list, priv->count_stmt, kFilterFirstParam, BLOBMSG_TYPE_STRING);
    }
    if (!ok) {
        close_state(priv);
        return 1;
    }
    return 0;
}

// The writing service may delete and recreate its database (on a restart,
// say). An open connection would go on reading the deleted file, and in WAL
// mode even commit progress into it, so a moved file closes the state and the
// set-up runs again on the new file, from that file's own sent_id_table.
void close_if_replaced(jx_instance *inst, opcua_priv *priv) {
    int moved = 0;
    if (sqlite3_file_control(priv->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || !moved) return;
    _log(kLevelError, "Database '%s' has been replaced; opening it again\n", opcua_text_option(inst, OPCUA_OPTION_DB));
    close_state(priv);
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

// Logs the id delivery cannot pass: a number as SQLite writes it, a text
// or blob by its type only, so that no bytes of the table reach the log.
void report_undeliverable(sqlite3_stmt *stmt, int32_t last_sent_id) {
    int type = sqlite3_column_type(stmt, COL_ID);
    const char *shown = type == SQLITE_TEXT ? "text" : type == SQLITE_BLOB ? "blob" : nullptr;
    if (!shown) shown = reinterpret_cast<const char *>(sqlite3_column_text(stmt, COL_ID));
    _log(kLevelError, "The record after id %d cannot be delivered: its id (%s) is not an integer from 1 to 2147483646\n",
         last_sent_id, shown ? shown : "?");
}

// True when the add made the innermost open container grow: whatever a
// function returns, a failed add leaves the buffer as it was.
bool grew(const blob_buf *buf, size_t before) { return blob_raw_len(buf->head) > before; }

// Adds one record's attributes to the innermost open container.
bool add_record(blob_buf *buf, sqlite3_stmt *stmt) {
    int64_t time = sqlite3_column_int64(stmt, COL_TIME);
    uint8_t bdate[4] = {static_cast<uint8_t>(time >> 24), static_cast<uint8_t>(time >> 16),
                        static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time)};
    if (blobmsg_add_u64(buf, "timestamp", static_cast<uint64_t>(time)) != 0) return false;
    size_t before = blob_raw_len(buf->head);
    jx_blobmsg_add_date(buf, time, "date");
    if (!grew(buf, before)) return false;
    if (blobmsg_add_field(buf, BLOBMSG_TYPE_UNSPEC, "bdate", bdate, sizeof bdate) != 0) return false;
    before = blob_raw_len(buf->head);
    jx_blobmsg_add_iso_8601_date(buf, time, "date_iso_8601");
    if (!grew(buf, before)) return false;

    const unsigned char *name = sqlite3_column_text(stmt, COL_NAME);
    if (name && blobmsg_add_string(buf, "name", reinterpret_cast<const char *>(name)) != 0) return false;

    // The size is what the writing service says; never copy more than the
    // blob holds.
    int32_t size = sqlite3_column_int(stmt, COL_SIZE);
    const void *data = sqlite3_column_blob(stmt, COL_DATA);
    if (data) {
        int held = sqlite3_column_bytes(stmt, COL_DATA);
        unsigned len = size <= 0 ? 0u : static_cast<unsigned>(size < held ? size : held);
        if (blobmsg_add_field(buf, BLOBMSG_TYPE_UNSPEC, "data", data, len) != 0) return false;
    }
    return blobmsg_add_u32(buf, "size", static_cast<uint32_t>(size)) == 0;
}

// Makes room for the rest of a batch at once, sized by its first record
// (the root holds only that one so far). Grown an add at a time, the buffer
// would be copied over and over: the system libubox grows it by 256 bytes a
// step. A failed reservation changes nothing; the adds grow it as they go.
void reserve_batch(blob_buf *buf, int32_t records) {
    if (records <= 1) return;
    size_t want = blob_pad_len(buf->head) * static_cast<size_t>(records);
    want += want / 8;  // names and payloads differ in length
    size_t have = static_cast<size_t>(buf->buflen);
    if (want <= have || want - have > BLOB_ATTR_LEN_MASK) return;
    blob_attr *head = buf->head;  // libubox drops it when growth fails
    if (!blob_buf_grow(buf, static_cast<int>(want - have))) buf->head = head;
}

}  // namespace

extern "C" int routine(jx_instance *inst) {
    auto *priv = static_cast<opcua_priv *>(inst->priv);
    if (priv->db) close_if_replaced(inst, priv);
    if (!priv->db && setup(inst, priv) != 0) return 1;

    int32_t segments = opcua_int_option(inst, OPCUA_OPTION_SEGMENTS);
    int32_t n = jx_count_rows(priv->count_stmt, priv->last_sent_id);
    if (n == 0) {
        // A failed count is 0 too: say why nothing comes.
        if (sqlite3_errcode(priv->db) != SQLITE_OK)
            _log(kLevelError, "Failed to count records: %s\n", sqlite3_errmsg(priv->db));
        return 1;
    }
    int result = 0;
    if (segments < n) {
        _log(kLevelProgress, "Repeat\n");
        result = 2;
    }

    // Grows only through opcua_blob_grow, so that no blob handed over can
    // state a length other than its extent.
    blob_buf buf{};
    opcua_blob_buf_init(&buf, static_cast<int>(priv->blob_type));
    if (sqlite3_bind_int(priv->data_stmt, 1, priv->last_sent_id + 1) != SQLITE_OK) {
        _log(kLevelError, "Error preparing statement: %s\n", sqlite3_errmsg(priv->db));
        blob_buf_free(&buf);
        return 1;
    }

    bool array = priv->blob_type == BLOBMSG_TYPE_ARRAY;
    int rows = 0;
    int32_t last_id = -1;
    int step;
    while ((step = sqlite3_step(priv->data_stmt)) == SQLITE_ROW) {
        // Delivery stops before a record it cannot carry, and stays there.
        int32_t id = -1;
        if (!deliverable_id(priv->data_stmt, priv->last_sent_id, &id)) {
            if (rows == 0) report_undeliverable(priv->data_stmt, priv->last_sent_id);
            break;
        }
        // Where the root stood before this record: a record that cannot be
        // added whole is taken out again, never handed over half-built.
        size_t root_len = buf.head ? blob_raw_len(buf.head) : 0;
        void *table = nullptr;
        bool added = buf.head != nullptr;
        if (added && array) added = (table = blobmsg_open_nested(&buf, nullptr, false)) != nullptr;
        if (added) added = add_record(&buf, priv->data_stmt);
        if (!added) {
            if (buf.head) {
                buf.head = static_cast<blob_attr *>(buf.buf);
                blob_set_raw_len(buf.head, static_cast<unsigned>(root_len));
            }
            if (rows == 0) {
                _log(kLevelError, "Record %d cannot be added to a blob (out of memory or too large); "
                                  "it is retried on the next call\n", id);
            } else {
                result = 2;  // the record waits for the next call
            }
            break;
        }
        if (array) blob_nest_end(&buf, table);
        rows++;
        last_id = id;
        if (!array) break;  // a table-mode blob holds exactly one record
        if (rows == 1) reserve_batch(&buf, n > 0 && n < segments ? n : segments);
    }
    // An error, not the end of the rows (a damaged file, a lock held too
    // long, no memory): what was read goes out, the rest waits.
    if (step != SQLITE_ROW && step != SQLITE_DONE) {
        _log(kLevelError, "Failed to read records: %s\n", sqlite3_errmsg(priv->db));
        if (rows > 0) result = 2;
    }
    sqlite3_reset(priv->data_stmt);

    if (rows == 0) {
        blob_buf_free(&buf);
        return 1;
    }
    jx_plugin_set_data(inst, buf.head);
    jx_debug_blob("routine", 412, buf.head);
    priv->pending_id = last_id;
    blob_buf_free(&buf);
    if (result == 0) _log_with_count(&inst->counter, 0, -1, "\n");
    return result;
}
