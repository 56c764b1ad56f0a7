/*
 * jx_input_events.so: an example input plugin for the data-forwarding daemon.
 *
 * It forwards the rows of an event log table,
 *   events(id INTEGER PRIMARY KEY, time INTEGER, source TEXT, message TEXT),
 * to each sender at least once, batch by batch, and keeps each sender's
 * progress in sent_id_table of the same database. All of its database work
 * goes through the helpers of jx_input_opcua.so (jx_helpers.h): opening the
 * database, the sent-ID table, the query texts, the count and the source
 * filter. What a plugin owes the host is in jx_plugin.h.
 *
 * Everything runs on the host's thread, inside its callbacks; the state of
 * each sender lives in the private area the host reserves for it.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <libubox/blobmsg.h>
#include <sqlite3.h>

#include <jx_helpers.h>
#include <jx_plugin.h>

/* ---- Options ------------------------------------------------------------- */

enum { EVENTS_OPTION_DB, EVENTS_OPTION_SOURCE, EVENTS_OPTION_BATCH, EVENTS_OPTION__MAX };

/* The option block with room for our records, laid out as the host reads it. */
static JX_OPTION_BLOCK(EVENTS_OPTION__MAX) events_options = {
    .count = EVENTS_OPTION__MAX,
    .options =
        {
            [EVENTS_OPTION_DB] = {.name = "events_db",
                                  .type = JX_OPTION_TEXT,
                                  .value = {.text = "/var/run/events/events.db"},
                                  .description = "Database path"},
            [EVENTS_OPTION_SOURCE] = {.name = "events_source",
                                      .type = JX_OPTION_LIST,
                                      .element_type = BLOBMSG_TYPE_STRING,
                                      .description = "Deliver only the events whose source matches one of these "
                                                     "SQL LIKE patterns (all events when empty)"},
            [EVENTS_OPTION_BATCH] = {.name = "events_batch",
                                     .type = JX_OPTION_INTEGER,
                                     .min = 1,
                                     .max = 100,
                                     .value = {.integer = 10},
                                     .description = "Events per delivery"},
        },
};

/* The instance's copy of an option, its value filled in by the host. */
static const struct jx_option *option(const struct jx_instance *inst, int which) {
    return &inst->options->options[which];
}

/* ---- SQL ----------------------------------------------------------------- */

static const char kEventsTable[] = "events";
static const char kSourceColumn[] = "source";
/* jx_build_query formats: table, connective, filter fragment.
 * ?1 the last delivered id, ?2 a row limit, ?3... the source patterns. */
static const char kDataFormat[] = "SELECT id, time, source, message FROM %s WHERE id > ?1 %s%s ORDER BY id LIMIT ?2";
/* Counting stops at the batch size + 1: enough to tell whether more wait. */
static const char kCountFormat[] = "SELECT COUNT(*) FROM (SELECT 1 FROM %s WHERE id > ?1 %s%s LIMIT ?2)";
enum { FIRST_PATTERN = 3 };
enum { COL_ID, COL_TIME, COL_SOURCE, COL_MESSAGE };

/* A blob's lengths have 24 bits, and libubox does not refuse to pass them:
 * a batch stops before the event that would take it past this size. */
enum { BATCH_BYTES_MAX = 8 << 20, EVENT_OVERHEAD = 128 };

/* ---- State of one sender ------------------------------------------------- */

struct events_priv {
    sqlite3 *db; /* null until the first call, and after a failed set-up */
    sqlite3_stmt *data_stmt;
    sqlite3_stmt *count_stmt;
    int64_t last_sent_id; /* delivered: as stored in sent_id_table */
    int64_t pending_id;   /* the last event handed over, until its status comes */
};

/* The one way back to the closed state: set-up failures and teardown. */
static void close_state(struct events_priv *priv) {
    sqlite3_finalize(priv->data_stmt);
    sqlite3_finalize(priv->count_stmt);
    sqlite3_close(priv->db);
    memset(priv, 0, sizeof *priv);
}

/* The number of valid text values in a filter list. jx_bind_query_ext only
 * logs a value it cannot bind; a placeholder left unbound would match no
 * event, and events it alone lets through would be passed over for good. */
static uint32_t count_patterns(struct blob_attr *list) {
    uint32_t n = 0;
    struct blob_attr *pos;
    size_t rem;
    if (!list) return 0;
    blob_for_each_attr(pos, list, rem) {
        if (blob_id(pos) == BLOBMSG_TYPE_STRING && blobmsg_check_attr(pos, false)) n++;
    }
    return n;
}

/* Opens the database, makes sure of the sender's row, reads its progress
 * and prepares both statements. 0, or 1 with the state closed; every
 * failure is logged (the helpers log their own). */
static int setup(struct jx_instance *inst, struct events_priv *priv) {
    const char *path = option(inst, EVENTS_OPTION_DB)->value.text;
    const struct jx_option *sources = option(inst, EVENTS_OPTION_SOURCE);
    int batch = (int)option(inst, EVENTS_OPTION_BATCH)->value.integer;
    char *fragment = NULL;
    char *data_sql = NULL;
    char *count_sql = NULL;
    int ok;

    priv->db = jx_open_db(path, SQLITE_OPEN_READWRITE);
    if (!priv->db) return 1;
    ok = jx_init_sent_id_table(priv->db, inst->sender_id) == 0 &&
         jx_get_sent_id_table(priv->db, inst->sender_id, &priv->last_sent_id) == 0;
    /* The store keeps 64-bit ids; jx_count_rows counts from a 32-bit one. */
    if (ok && (priv->last_sent_id < 0 || priv->last_sent_id > INT32_MAX)) {
        _log(JX_LOG_ERROR, "events: sender '%s': stored id %lld is not an id from 0 to 2147483647\n", inst->sender_id,
             (long long)priv->last_sent_id);
        ok = 0;
    }
    priv->pending_id = priv->last_sent_id;

    if (ok && sources->count != 0) {
        if (count_patterns(sources->value.list) != sources->count) {
            _log(JX_LOG_ERROR, "events: events_source holds a value that is not a text\n");
            ok = 0;
        } else {
            /* One LIKE test per pattern, joined with OR (operator index 0). */
            fragment = jx_prepare_query_ext(sources->count, 0, 0, kSourceColumn, FIRST_PATTERN);
            if (!fragment) {
                _log(JX_LOG_ERROR, "events: out of memory\n");
                ok = 0;
            }
        }
    }
    if (ok) {
        data_sql = jx_build_query(kEventsTable, kDataFormat, fragment);
        count_sql = jx_build_query(kEventsTable, kCountFormat, fragment);
        if (!data_sql || !count_sql) {
            _log(JX_LOG_ERROR, "events: out of memory\n");
            ok = 0;
        }
    }
    /* The fragment is ours still: SQLite made it. The query texts come from
     * asprintf. */
    sqlite3_free(fragment);
    if (ok && (sqlite3_prepare_v2(priv->db, data_sql, -1, &priv->data_stmt, NULL) != SQLITE_OK ||
               sqlite3_prepare_v2(priv->db, count_sql, -1, &priv->count_stmt, NULL) != SQLITE_OK ||
               sqlite3_bind_int(priv->data_stmt, 2, batch) != SQLITE_OK ||
               sqlite3_bind_int(priv->count_stmt, 2, batch + 1) != SQLITE_OK)) {
        _log(JX_LOG_ERROR, "events: cannot query table '%s': %s\n", kEventsTable, sqlite3_errmsg(priv->db));
        ok = 0;
    }
    free(data_sql);
    free(count_sql);
    if (ok && sources->count != 0) {
        /* Bound once: the values stay across every reset of the statements. */
        jx_bind_query_ext(sources->value.list, priv->data_stmt, FIRST_PATTERN, BLOBMSG_TYPE_STRING);
        jx_bind_query_ext(sources->value.list, priv->count_stmt, FIRST_PATTERN, BLOBMSG_TYPE_STRING);
    }
    if (!ok) {
        close_state(priv);
        return 1;
    }
    return 0;
}

/* Adds the host's date text. What the host function returns is the host's
 * business; whether the attribute went in shows in the buffer, whose head
 * libubox drops when it cannot grow. */
static int add_date(struct blob_buf *buf, int64_t time, const char *name) {
    size_t before = blob_raw_len(buf->head);
    jx_blobmsg_add_iso_8601_date(buf, time, name);
    return buf->head && blob_raw_len(buf->head) > before ? 0 : -1;
}

/* Adds one event as a table to the open array; 0, or -1 when the buffer
 * cannot grow. */
static int add_event(struct blob_buf *buf, sqlite3_stmt *stmt) {
    int64_t time = sqlite3_column_int64(stmt, COL_TIME);
    const char *source = (const char *)sqlite3_column_text(stmt, COL_SOURCE);
    const char *message = (const char *)sqlite3_column_text(stmt, COL_MESSAGE);
    void *event = blobmsg_open_table(buf, NULL);
    if (!event) return -1;
    if (blobmsg_add_u64(buf, "id", (uint64_t)sqlite3_column_int64(stmt, COL_ID)) != 0 ||
        blobmsg_add_u64(buf, "time", (uint64_t)time) != 0 || add_date(buf, time, "date_iso_8601") != 0 ||
        blobmsg_add_string(buf, "source", source ? source : "") != 0 ||
        blobmsg_add_string(buf, "message", message ? message : "") != 0)
        return -1;
    blobmsg_close_table(buf, event);
    return 0;
}

/* ---- Callbacks ----------------------------------------------------------- */

/* Hands over up to events_batch events newer than the last delivered one.
 * JX_ROUTINE_DONE: handed over, nothing more waits; JX_ROUTINE_MORE: handed
 * over, more wait; JX_ROUTINE_NOTHING: nothing handed over (nothing new, or
 * a failure, which is logged). */
static int events_routine(struct jx_instance *inst) {
    struct events_priv *priv = inst->priv;
    struct blob_buf buf;
    int32_t waiting;
    int rows = 0;
    int step;
    int64_t last_id = priv->last_sent_id;

    if (!priv->db && setup(inst, priv) != 0) return JX_ROUTINE_NOTHING;
    waiting = jx_count_rows(priv->count_stmt, (int32_t)priv->last_sent_id);
    if (waiting <= 0) {
        /* A failed count reads 0 too: say why nothing comes. */
        if (waiting < 0 || sqlite3_errcode(priv->db) != SQLITE_OK)
            _log(JX_LOG_ERROR, "events: cannot count events: %s\n", sqlite3_errmsg(priv->db));
        return JX_ROUTINE_NOTHING;
    }

    memset(&buf, 0, sizeof buf);
    if (blob_buf_init(&buf, BLOBMSG_TYPE_ARRAY) != 0 ||
        sqlite3_bind_int64(priv->data_stmt, 1, priv->last_sent_id) != SQLITE_OK) {
        _log(JX_LOG_ERROR, "events: cannot start a batch\n");
        blob_buf_free(&buf);
        return JX_ROUTINE_NOTHING;
    }
    while ((step = sqlite3_step(priv->data_stmt)) == SQLITE_ROW) {
        int64_t id = sqlite3_column_int64(priv->data_stmt, COL_ID);
        size_t size = (size_t)sqlite3_column_bytes(priv->data_stmt, COL_SOURCE) +
                      (size_t)sqlite3_column_bytes(priv->data_stmt, COL_MESSAGE) + EVENT_OVERHEAD;
        /* The next count starts from this id, a 32-bit argument. */
        if (id > INT32_MAX) {
            if (rows == 0) _log(JX_LOG_ERROR, "events: event id %lld is past 2147483647\n", (long long)id);
            break;
        }
        /* The event waits for the next batch; alone, it can never go. */
        if (blob_raw_len(buf.head) + size > BATCH_BYTES_MAX) {
            if (rows == 0) _log(JX_LOG_ERROR, "events: event %lld is too large for a blob\n", (long long)id);
            break;
        }
        if (add_event(&buf, priv->data_stmt) != 0) {
            /* Nothing goes out half-built; the whole batch comes again. */
            _log(JX_LOG_ERROR, "events: out of memory for a batch\n");
            rows = 0;
            break;
        }
        rows++;
        last_id = id;
    }
    if (step != SQLITE_ROW && step != SQLITE_DONE)
        _log(JX_LOG_ERROR, "events: cannot read events: %s\n", sqlite3_errmsg(priv->db));
    sqlite3_reset(priv->data_stmt);
    if (rows == 0) {
        blob_buf_free(&buf);
        return JX_ROUTINE_NOTHING;
    }
    /* The host takes what it needs before it returns. */
    jx_plugin_set_data(inst, buf.head);
    blob_buf_free(&buf);
    priv->pending_id = last_id;
    return waiting > rows ? JX_ROUTINE_MORE : JX_ROUTINE_DONE;
}

static int events_format(struct jx_instance *inst) {
    (void)inst;
    return 0;
}

/* Status 0: the batch was delivered and its last id becomes the sender's
 * progress. Any other status moves nothing: the same events come again. */
static void events_status(struct jx_instance *inst, int status) {
    struct events_priv *priv = inst->priv;
    if (status != 0 || !priv->db || priv->pending_id == priv->last_sent_id) return;
    /* A failed store is logged by the helper; the progress in memory moves
     * on, and the next stored id covers this one. */
    jx_update_sent_id_table(priv->db, inst->sender_id, priv->pending_id);
    priv->last_sent_id = priv->pending_id;
}

static int events_teardown(struct jx_instance *inst) {
    close_state(inst->priv);
    return 0;
}

/* ---- Descriptor and registration ----------------------------------------- */

static const struct jx_attr events_attrs[] = {
    {"id", "Event id", BLOBMSG_TYPE_INT64, {0, 0}},
    {"time", "Event time (Linux timestamp)", BLOBMSG_TYPE_INT64, {0, 0}},
    {"date_iso_8601", "Event time in ISO 8601 format", BLOBMSG_TYPE_STRING, {0, 0}},
    {"source", "What reported the event", BLOBMSG_TYPE_STRING, {0, 0}},
    {"message", "Event text", BLOBMSG_TYPE_STRING, {0, 0}},
    {NULL, NULL, 0, {0, 0}},
};

static struct jx_plugin events_plugin = {
    .version = "1.0.0",
    .name = "events",
    .description = "Input plugin for an event log table",
    .number1 = 1, /* host-defined numbers: as the OPC UA plugin sets them */
    .number2 = 16,
    .routine = events_routine,
    .format = events_format,
    .teardown = events_teardown,
    .status = events_status,
    .attrs = events_attrs,
    .options = JX_OPTION_BLOCK_HEAD(events_options),
    .priv_size = sizeof(struct events_priv),
};

/* The host learns of the plugin only through this call, when it loads the
 * file. jx_input_opcua.so, loaded first as a dependency, has registered its
 * own OPC UA plugin by then. */
__attribute__((constructor)) static void register_events(void) { jx_register_plugin(&events_plugin); }
