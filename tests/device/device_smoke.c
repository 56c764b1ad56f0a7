/*
 * Device smoke test: the plugin as the daemon meets it.
 *
 * This program is the host. It defines the host functions of jx_plugin.h,
 * loads jx_input_opcua.so with dlopen, takes the descriptor the constructor
 * registers and drives senders through the descriptor's callbacks alone; the
 * helpers it checks are looked up with dlsym. Delivered blobs are read byte
 * by byte here, not with the blob layer, so that the bytes the plugin writes
 * are what is checked. It is plain C with no test framework, so that it
 * builds for any C library the plugin ships for, musl included.
 *
 *   device_smoke PLUGIN WORKDIR
 *
 * Each failed check prints a line; the exit status is 1 if any failed.
 */
#include <dlfcn.h>
#include <errno.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libubox/blobmsg.h>
#include <sqlite3.h>

#include "jx_helpers.h"
#include "jx_plugin.h"
#include "opcua_schema.h"

static int failures;

#define CHECK(cond, ...)                                                                               \
    do {                                                                                               \
        if (!(cond)) {                                                                                 \
            failures++;                                                                                \
            fprintf(stderr, "%s:%d: %s: check failed: %s: ", __FILE__, __LINE__, current_case, #cond); \
            fprintf(stderr, __VA_ARGS__);                                                              \
            fputc('\n', stderr);                                                                       \
        }                                                                                              \
    } while (0)

static const char *current_case = "load";

/* ---- The host ------------------------------------------------------------ */

#define LOG_LINES 64
#define LOG_TEXT 512

static struct {
    struct jx_plugin *registered;
    int registrations;
    uint8_t *delivered; /* the last blob handed over, copied whole */
    size_t delivered_len;
    int deliveries;
    int debug_blobs;
    int counted; /* _log_with_count calls */
    int log_count;
    struct {
        int level;
        char text[LOG_TEXT];
    } log[LOG_LINES];
} host;

static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int jx_register_plugin(struct jx_plugin *plugin) {
    host.registered = plugin;
    host.registrations++;
    return 0;
}

/* The daemon takes what it needs before returning: the plugin frees the
 * buffer right after. */
int jx_plugin_set_data(struct jx_instance *instance, struct blob_attr *head) {
    (void)instance;
    const uint8_t *bytes = (const uint8_t *)head;
    size_t len = be32(bytes) & 0xffffffu;
    free(host.delivered);
    host.delivered = malloc(len);
    if (!host.delivered) abort();
    memcpy(host.delivered, bytes, len);
    host.delivered_len = len;
    host.deliveries++;
    return 0;
}

/* The date texts carry the number the plugin passed and the attribute name,
 * so a check can tell which host function made which attribute. No libc
 * time conversion: glibc on 32-bit MIPS has a 32-bit time_t. */
static void host_date(char *out, size_t size, const char *name, int64_t time) {
    snprintf(out, size, "%s %" PRId64, name, time);
}

int jx_blobmsg_add_date(struct blob_buf *buf, int64_t time, const char *name) {
    char text[64];
    host_date(text, sizeof text, "date", time);
    return blobmsg_add_string(buf, name, text);
}

int jx_blobmsg_add_iso_8601_date(struct blob_buf *buf, int64_t time, const char *name) {
    char text[64];
    host_date(text, sizeof text, "iso", time);
    return blobmsg_add_string(buf, name, text);
}

void jx_debug_blob(const char *function, int line, struct blob_attr *head) {
    (void)function;
    (void)line;
    (void)head;
    host.debug_blobs++;
}

void _log(int level, const char *fmt, ...) {
    if (host.log_count == LOG_LINES) return;
    va_list ap;
    va_start(ap, fmt);
    host.log[host.log_count].level = level;
    vsnprintf(host.log[host.log_count].text, LOG_TEXT, fmt, ap);
    va_end(ap);
    host.log_count++;
}

int _log_with_count(struct jx_counter *counter, int level, int count, const char *fmt, ...) {
    (void)level;
    (void)count;
    (void)fmt;
    counter->calls++;
    host.counted++;
    return 0;
}

static bool logged(int level, const char *text) {
    for (int i = 0; i < host.log_count; i++)
        if (host.log[i].level == level && strcmp(host.log[i].text, text) == 0) return true;
    return false;
}

static void host_reset(void) {
    free(host.delivered);
    host.delivered = NULL;
    host.delivered_len = 0;
    host.deliveries = host.debug_blobs = host.counted = host.log_count = 0;
}

/* ---- Senders --------------------------------------------------------------- */

struct settings {
    const char *db;
    int64_t segments;
    bool object;
    const char *const *names; /* null-ended; the name filter is on when set */
    bool invert;
};

struct sender {
    struct jx_instance inst;
    struct blob_buf list;
};

static struct jx_option *option(struct sender *s, const char *name) {
    for (uint32_t i = 0; i < s->inst.options->count; i++)
        if (strcmp(s->inst.options->options[i].name, name) == 0) return &s->inst.options->options[i];
    fprintf(stderr, "the plugin has no option %s\n", name);
    abort();
}

/* A sender as the daemon makes one: its own copy of the option block with
 * the values filled in, a zeroed private area of the size the descriptor
 * names, then the format callback. */
static void sender_open(struct sender *s, const char *sender_id, const struct settings *set) {
    const struct jx_plugin *p = host.registered;
    size_t block = offsetof(struct jx_option_block, options) + p->options->count * sizeof(struct jx_option);
    memset(s, 0, sizeof *s);
    s->inst.sender_id = sender_id;
    s->inst.options = malloc(block);
    s->inst.priv = calloc(1, p->priv_size);
    if (!s->inst.options || !s->inst.priv) abort();
    memcpy(s->inst.options, p->options, block);
    option(s, "opcua_db")->value.text = set->db;
    option(s, "opcua_segments")->value.integer = set->segments;
    option(s, "opcua_object")->value.integer = 0;
    option(s, "opcua_object")->value.boolean = set->object;
    if (set->names) {
        option(s, "opcua_filter")->value.integer = 1; /* "name" */
        blob_buf_init(&s->list, 0);
        uint32_t n = 0;
        for (; set->names[n]; n++) blobmsg_add_string(&s->list, NULL, set->names[n]);
        option(s, "opcua_filter_name")->value.list = s->list.head;
        option(s, "opcua_filter_name")->count = n;
        option(s, "opcua_filter_invert")->value.integer = 0;
        option(s, "opcua_filter_invert")->value.boolean = set->invert;
    }
    CHECK(p->format(&s->inst) == 0, "format callback");
}

static void sender_close(struct sender *s) {
    CHECK(host.registered->teardown(&s->inst) == 0, "teardown callback");
    blob_buf_free(&s->list);
    free(s->inst.priv);
    free(s->inst.options);
}

static int routine(struct sender *s) {
    host_reset();
    return host.registered->routine(&s->inst);
}

static void status(struct sender *s, int delivered) { host.registered->status(&s->inst, delivered); }

/* ---- The database ------------------------------------------------------------ */

struct record {
    int id;
    int64_t time;
    const char *name; /* null: no name attribute */
    const char *data; /* null: SQL NULL, no data attribute */
    int size;
};

/* Ids with gaps, a date past 2038, a record without name and one without data. */
static const struct record records[] = {
    {3, 1700000000, "temp_in", "\x01\x02\x03", 3},
    {4, 4102444800, "flow", "ab\0d", 4},
    {7, 1700000002, NULL, "xyz", 3},
    {8, 1700000003, "temp_out", NULL, 0},
    {9, 1700000004, "pressure", "\xff", 1},
};
#define RECORDS (sizeof records / sizeof records[0])

static char workdir[512];

static void path_in_workdir(char *out, size_t size, const char *name) { snprintf(out, size, "%s/%s", workdir, name); }

static sqlite3 *open_db(const char *path) {
    sqlite3 *db = NULL;
    if (sqlite3_open(path, &db) != SQLITE_OK) {
        fprintf(stderr, "cannot open %s: %s\n", path, sqlite3_errmsg(db));
        exit(2);
    }
    return db;
}

static void exec_sql(sqlite3 *db, const char *sql) {
    if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK) {
        fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
        exit(2);
    }
}

/* A fresh database holding the first n records, as the OPC UA client writes it. */
static void make_db(const char *path, size_t n) {
    unlink(path);
    sqlite3 *db = open_db(path);
    exec_sql(db, JX_TEST_OPCUA_SCHEMA);
    sqlite3_stmt *insert = NULL;
    sqlite3_prepare_v2(db, "INSERT INTO opcua_data VALUES (?1, ?2, ?3, ?4, ?5)", -1, &insert, NULL);
    for (size_t i = 0; i < n; i++) {
        const struct record *r = &records[i];
        sqlite3_bind_int(insert, 1, r->id);
        sqlite3_bind_int64(insert, 2, r->time);
        if (r->name)
            sqlite3_bind_text(insert, 3, r->name, -1, SQLITE_STATIC);
        else
            sqlite3_bind_null(insert, 3);
        sqlite3_bind_int(insert, 4, r->size);
        if (r->data)
            sqlite3_bind_blob(insert, 5, r->data, r->size, SQLITE_STATIC);
        else
            sqlite3_bind_null(insert, 5);
        if (sqlite3_step(insert) != SQLITE_DONE) exit(2);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}

/* The sender's progress in sent_id_table, -1 without a row. */
static int64_t stored_progress(const char *path, const char *sender_id) {
    sqlite3 *db = open_db(path);
    sqlite3_stmt *select = NULL;
    int64_t id = -1;
    if (sqlite3_prepare_v2(db, "SELECT last_sent_id FROM sent_id_table WHERE sender_id = ?1", -1, &select, NULL) ==
        SQLITE_OK) {
        sqlite3_bind_text(select, 1, sender_id, -1, SQLITE_STATIC);
        if (sqlite3_step(select) == SQLITE_ROW) id = sqlite3_column_int64(select, 0);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return id;
}

/* ---- Reading blobs ------------------------------------------------------------ */

struct attr {
    unsigned type;
    bool extended;
    const char *name;
    const uint8_t *data;
    size_t len;
    size_t padded; /* from this attribute to the next */
};

static size_t pad4(size_t n) { return (n + 3) & ~(size_t)3; }

/* One attribute at p within rem bytes: a 32-bit big-endian header (extended
 * bit, 7-bit type, 24-bit length with the header), then for blobmsg a 16-bit
 * big-endian name length, the name and its NUL, padded to 4. */
static bool read_attr(const uint8_t *p, size_t rem, struct attr *a) {
    if (rem < 4) return false;
    uint32_t word = be32(p);
    size_t raw = word & 0xffffffu;
    if (raw < 4 || raw > rem) return false;
    a->type = (word >> 24) & 0x7fu;
    a->extended = (word >> 31) != 0;
    a->padded = pad4(raw);
    a->name = "";
    a->data = p + 4;
    a->len = raw - 4;
    if (a->extended) {
        if (a->len < 2) return false;
        size_t namelen = (size_t)p[4] << 8 | p[5];
        size_t hdr = pad4(2 + namelen + 1);
        if (hdr > a->len || p[6 + namelen] != 0) return false;
        a->name = (const char *)p + 6;
        a->data += hdr;
        a->len -= hdr;
    }
    return true;
}

struct expected_attr {
    const char *name;
    unsigned type;
    uint8_t bytes[64];
    size_t len;
};

static void put_be(uint8_t *out, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; i--, v >>= 8) out[i] = (uint8_t)v;
}

static void expect(struct expected_attr *a, const char *name, unsigned type, const void *bytes, size_t len) {
    a->name = name;
    a->type = type;
    memcpy(a->bytes, bytes, len);
    a->len = len;
}

/* What the plugin writes for a record, attribute by attribute. */
static size_t expected_attrs(const struct record *r, struct expected_attr *out) {
    size_t n = 0;
    uint8_t be[8];
    char text[64];
    put_be(be, (uint64_t)r->time, 8);
    expect(&out[n++], "timestamp", BLOBMSG_TYPE_INT64, be, 8);
    host_date(text, sizeof text, "date", r->time);
    expect(&out[n++], "date", BLOBMSG_TYPE_STRING, text, strlen(text) + 1);
    put_be(be, (uint32_t)r->time, 4);
    expect(&out[n++], "bdate", BLOBMSG_TYPE_UNSPEC, be, 4);
    host_date(text, sizeof text, "iso", r->time);
    expect(&out[n++], "date_iso_8601", BLOBMSG_TYPE_STRING, text, strlen(text) + 1);
    if (r->name) expect(&out[n++], "name", BLOBMSG_TYPE_STRING, r->name, strlen(r->name) + 1);
    if (r->data && r->size > 0) expect(&out[n++], "data", BLOBMSG_TYPE_UNSPEC, r->data, (size_t)r->size);
    put_be(be, (uint32_t)r->size, 4);
    expect(&out[n++], "size", BLOBMSG_TYPE_INT32, be, 4);
    return n;
}

/* The attributes of one record, in order and nothing else. */
static void check_record(const uint8_t *p, size_t len, const struct record *r) {
    struct expected_attr want[8];
    size_t n = expected_attrs(r, want), i = 0;
    struct attr a;
    while (len > 0 && read_attr(p, len, &a)) {
        CHECK(i < n, "record %d: attribute %s beyond the expected ones", r->id, a.name);
        if (i == n) return;
        CHECK(a.extended && strcmp(a.name, want[i].name) == 0, "record %d: attribute %zu is '%s', not '%s'", r->id, i,
              a.name, want[i].name);
        CHECK(a.type == want[i].type, "record %d: %s has type %u, not %u", r->id, want[i].name, a.type, want[i].type);
        CHECK(a.len == want[i].len && memcmp(a.data, want[i].bytes, a.len) == 0,
              "record %d: %s holds other bytes (%zu of %zu)", r->id, want[i].name, a.len, want[i].len);
        i++;
        if (a.padded >= len) break;
        p += a.padded;
        len -= a.padded;
    }
    CHECK(i == n, "record %d: %zu attributes read of %zu", r->id, i, n);
}

static const struct record *record_by_id(int id) {
    for (size_t i = 0; i < RECORDS; i++)
        if (records[i].id == id) return &records[i];
    return NULL;
}

/* The last delivery: an array of one table per record with these ids, or in
 * object mode a top-level table of one record (ids then holds one id). */
static void check_delivery(bool object, const int *ids, size_t count) {
    CHECK(host.deliveries == 1, "%d deliveries in the call", host.deliveries);
    CHECK(host.debug_blobs == 1, "jx_debug_blob called %d times", host.debug_blobs);
    if (host.deliveries != 1) return;
    struct attr root;
    if (!read_attr(host.delivered, host.delivered_len, &root)) {
        CHECK(false, "the root attribute does not fit the %zu bytes delivered", host.delivered_len);
        return;
    }
    CHECK(!root.extended, "an extended root");
    CHECK(root.padded == host.delivered_len, "root of %zu bytes in %zu", root.padded, host.delivered_len);
    if (object) {
        CHECK(root.type == BLOBMSG_TYPE_TABLE && count == 1, "root type %u", root.type);
        check_record(root.data, root.len, record_by_id(ids[0]));
        return;
    }
    CHECK(root.type == BLOBMSG_TYPE_ARRAY, "root type %u", root.type);
    const uint8_t *p = root.data;
    size_t rem = root.len, i = 0;
    struct attr table;
    while (rem > 0 && read_attr(p, rem, &table)) {
        CHECK(i < count, "more than %zu records", count);
        if (i == count) return;
        CHECK(table.type == BLOBMSG_TYPE_TABLE && table.extended && table.name[0] == 0,
              "record %zu is not an unnamed table", i);
        check_record(table.data, table.len, record_by_id(ids[i]));
        i++;
        if (table.padded >= rem) break;
        p += table.padded;
        rem -= table.padded;
    }
    CHECK(i == count, "%zu records delivered, %zu expected", i, count);
}

/* ---- The cases ------------------------------------------------------------------- */

static char db_path[600];

/* One call of routine and what it must hand over; ids end at 0. */
struct call {
    int result;
    int ids[RECORDS + 1];
    int delivered;    /* the status given back after a delivery */
    int64_t progress; /* sent_id_table afterwards */
};

static size_t id_count(const int *ids) {
    size_t n = 0;
    while (n <= RECORDS && ids[n]) n++;
    return n;
}

static void run_calls(struct sender *s, const struct settings *set, const struct call *calls, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const struct call *c = &calls[i];
        size_t count = id_count(c->ids);
        int result = routine(s);
        CHECK(result == c->result, "call %zu returned %d, not %d", i, result, c->result);
        CHECK(logged(JX_LOG_PROGRESS, "Repeat\n") == (c->result == JX_ROUTINE_MORE),
              "call %zu: \"Repeat\" logged or missing", i);
        CHECK(host.counted == (c->result == JX_ROUTINE_DONE), "call %zu: _log_with_count called %d times", i,
              host.counted);
        if (count) {
            check_delivery(set->object, c->ids, count);
            status(s, c->delivered);
        } else {
            CHECK(host.deliveries == 0, "call %zu handed over a blob", i);
        }
        int64_t stored = stored_progress(set->db, s->inst.sender_id);
        CHECK(stored == c->progress, "call %zu: stored progress %" PRId64 ", not %" PRId64, i, stored, c->progress);
    }
}

/* Batches of two: JX_ROUTINE_MORE while more are waiting, then
 * JX_ROUTINE_DONE, then nothing;
 * a failed delivery is handed over again and moves nothing; a second run of
 * the same sender delivers nothing, another sender gets everything. */
static void case_exchange(void) {
    current_case = "exchange";
    make_db(db_path, RECORDS);
    const struct settings set = {.db = db_path, .segments = 2};
    static const struct call first_run[] = {
        {JX_ROUTINE_MORE, {3, 4}, 1, 0}, {JX_ROUTINE_MORE, {3, 4}, 0, 4}, {JX_ROUTINE_MORE, {7, 8}, 0, 8},
        {JX_ROUTINE_DONE, {9}, 2, 8},    {JX_ROUTINE_DONE, {9}, 0, 9},    {JX_ROUTINE_NOTHING, {0}, 0, 9},
    };
    struct sender s;
    sender_open(&s, "uplink", &set);
    run_calls(&s, &set, first_run, sizeof first_run / sizeof first_run[0]);
    sender_close(&s);

    static const struct call second_run[] = {{JX_ROUTINE_NOTHING, {0}, 0, 9}};
    sender_open(&s, "uplink", &set);
    run_calls(&s, &set, second_run, 1);
    sender_close(&s);

    static const struct call other_sender[] = {{JX_ROUTINE_DONE, {3, 4, 7, 8, 9}, 0, 9}};
    const struct settings all = {.db = db_path, .segments = 512};
    sender_open(&s, "archive", &all);
    run_calls(&s, &all, other_sender, 1);
    sender_close(&s);
    CHECK(stored_progress(db_path, "uplink") == 9, "the other sender moved this one");
}

/* The name filter: LIKE patterns joined by OR, or when inverted NOT LIKE
 * joined by AND. */
static void case_name_filter(void) {
    static const char *const temps[] = {"temp%", NULL};
    static const char *const two[] = {"temp_in", "flow", NULL};
    static const struct {
        const char *name;
        const char *const *names;
        bool invert;
        int ids[RECORDS + 1];
        int last;
    } cases[] = {
        {"filter temp%", temps, false, {3, 8}, 8},
        {"filter temp_in,flow", two, false, {3, 4}, 4},
        {"filter not temp%", temps, true, {4, 9}, 9},
        {"filter not temp_in,flow", two, true, {8, 9}, 9},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        current_case = cases[i].name;
        make_db(db_path, RECORDS);
        const struct settings set = {.db = db_path, .segments = 10, .names = cases[i].names, .invert = cases[i].invert};
        struct call calls[2] = {{JX_ROUTINE_DONE, {0}, 0, cases[i].last}, {JX_ROUTINE_NOTHING, {0}, 0, cases[i].last}};
        memcpy(calls[0].ids, cases[i].ids, sizeof calls[0].ids);
        struct sender s;
        sender_open(&s, "filtered", &set);
        run_calls(&s, &set, calls, 2);
        sender_close(&s);
    }
}

/* opcua_object: one record per call as a top-level table, whatever the
 * segment limit; with a limit of 1 the other records are announced. */
static void case_object_mode(void) {
    current_case = "object mode";
    make_db(db_path, 3);
    static const struct call limit5[] = {
        {JX_ROUTINE_DONE, {3}, 0, 3},
        {JX_ROUTINE_DONE, {4}, 0, 4},
        {JX_ROUTINE_DONE, {7}, 0, 7},
        {JX_ROUTINE_NOTHING, {0}, 0, 7},
    };
    const struct settings five = {.db = db_path, .segments = 5, .object = true};
    struct sender s;
    sender_open(&s, "object5", &five);
    run_calls(&s, &five, limit5, sizeof limit5 / sizeof limit5[0]);
    sender_close(&s);

    static const struct call limit1[] = {
        {JX_ROUTINE_MORE, {3}, 0, 3},
        {JX_ROUTINE_MORE, {4}, 0, 4},
        {JX_ROUTINE_DONE, {7}, 0, 7},
    };
    const struct settings one = {.db = db_path, .segments = 1, .object = true};
    sender_open(&s, "object1", &one);
    run_calls(&s, &one, limit1, sizeof limit1 / sizeof limit1[0]);
    sender_close(&s);
}

/* A database that is not there: nothing handed over, the error logged,
 * no file made; the next call tries again. */
static void case_missing_database(void) {
    current_case = "missing database";
    char path[700], message[800];
    path_in_workdir(path, sizeof path, "missing.db");
    unlink(path);
    const struct settings set = {.db = path, .segments = 2};
    struct sender s;
    sender_open(&s, "uplink", &set);
    for (int call = 0; call < 2; call++) {
        CHECK(routine(&s) == JX_ROUTINE_NOTHING, "call %d did not return JX_ROUTINE_NOTHING", call);
        CHECK(host.deliveries == 0, "call %d handed over a blob", call);
        snprintf(message, sizeof message, "Failed to open database '%s'\n", path);
        CHECK(logged(JX_LOG_ERROR, message), "call %d: no \"Failed to open database\" error", call);
        CHECK(access(path, F_OK) != 0 && errno == ENOENT, "call %d made the file", call);
    }
    sender_close(&s);
}

#define HELPER(name) __typeof__(&(name)) name##_fn = (__typeof__(&(name)))helper(#name)

static void *plugin_handle;

static void *helper(const char *name) {
    void *f = dlsym(plugin_handle, name);
    if (!f) {
        fprintf(stderr, "%s is not exported: %s\n", name, dlerror());
        exit(2);
    }
    return f;
}

static size_t read_file(const char *path, uint8_t *out, size_t size) {
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    size_t n = fread(out, 1, size, f);
    fclose(f);
    return n;
}

/* The ID cache file: 16 bytes, database id then last sent id, both
 * big-endian, through each of the four helpers in turn. */
static void case_id_cache(void) {
    current_case = "id cache";
    HELPER(jx_init_id_cache);
    HELPER(jx_read_id_cache);
    HELPER(jx_write_id_cache);
    HELPER(jx_update_id_cache);
    char path[700], message[800];
    path_in_workdir(path, sizeof path, "id_cache");
    unlink(path);
    enum { INIT, UPDATE, WRITE };
    static const struct {
        int op;
        uint64_t db_id;
        int64_t last;
        int notice; /* 1: created, 2: reset, 0: none */
        uint8_t file[16];
    } steps[] = {
        {INIT, 0x1A2B3C4Du, 0, 1, {0, 0, 0, 0, 0x1A, 0x2B, 0x3C, 0x4D, 0, 0, 0, 0, 0, 0, 0, 0}},
        {UPDATE,
         0x1A2B3C4Du,
         -1,
         0,
         {0, 0, 0, 0, 0x1A, 0x2B, 0x3C, 0x4D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {INIT,
         0x1A2B3C4Du,
         -1,
         0,
         {0, 0, 0, 0, 0x1A, 0x2B, 0x3C, 0x4D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {WRITE, 1, 42, 0, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x2A}},
        {UPDATE, 1, 5, 0, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5}},
        {INIT, 0x8000000000000002u, 0, 2, {0x80, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
        host_reset();
        int rc = steps[i].op == INIT     ? jx_init_id_cache_fn(path, steps[i].db_id)
                 : steps[i].op == UPDATE ? jx_update_id_cache_fn(path, (int32_t)steps[i].last)
                                         : jx_write_id_cache_fn(path, steps[i].db_id, steps[i].last);
        CHECK(rc == 0, "step %zu returned %d", i, rc);
        uint8_t bytes[32];
        size_t n = read_file(path, bytes, sizeof bytes);
        CHECK(n == 16 && memcmp(bytes, steps[i].file, 16) == 0, "step %zu: the file holds other bytes (%zu)", i, n);
        uint64_t db_id = 0;
        int64_t last = 0;
        CHECK(jx_read_id_cache_fn(path, &db_id, &last) == 0 && db_id == steps[i].db_id && last == steps[i].last,
              "step %zu: read back %" PRIu64 " and %" PRId64, i, db_id, last);
        snprintf(message, sizeof message, "Cache file '%s' does not exist. Creating.\n", path);
        CHECK(logged(JX_LOG_NOTICE, message) == (steps[i].notice == 1), "step %zu: creation notice", i);
        snprintf(message, sizeof message, "Database file has been modified. Fixing cache file '%s'\n", path);
        CHECK(logged(JX_LOG_NOTICE, message) == (steps[i].notice == 2), "step %zu: reset notice", i);
    }

    /* A file too short to hold the record is not read, and the caller's
     * values stay. */
    FILE *f = fopen(path, "wb");
    if (!f || fwrite("short", 1, 5, f) != 5) exit(2);
    fclose(f);
    uint64_t db_id = 7;
    int64_t last = 7;
    CHECK(jx_read_id_cache_fn(path, &db_id, &last) == 1 && db_id == 7 && last == 7, "a 5-byte file was read");
}

/* The database id from the metadata fingerprint. */
static void case_db_id(void) {
    current_case = "database id";
    HELPER(jx_get_db_id);
    static const struct {
        const char *setup;
        uint64_t id;
        const char *message; /* an error, or null for none */
    } cases[] = {
        {"CREATE TABLE metadata(fingerprint TEXT);"
         "INSERT INTO metadata VALUES ('1a2B3c4D-0000-4000-8000-000000000000')",
         0x1A2B3C4Du, NULL},
        {"CREATE TABLE metadata(fingerprint TEXT);"
         "INSERT INTO metadata VALUES ('abc-0000-0000-4000-8000-000000000000')",
         0xABCu, NULL},
        {"CREATE TABLE metadata(fingerprint TEXT);"
         "INSERT INTO metadata VALUES ('00000000-0000-4000-8000-000000000000')",
         0, "Invalid UUID\n"},
        {"CREATE TABLE metadata(fingerprint TEXT);"
         "INSERT INTO metadata VALUES ('1a2B3c4D-0000-4000-8000-00000000000')",
         0, "Invalid database ID\n"},
        {"CREATE TABLE metadata(fingerprint TEXT); INSERT INTO metadata VALUES (NULL)", 0,
         "Failed to retrieve database ID\n"},
        {"CREATE TABLE other(x)", 0, NULL},
    };
    char path[700];
    path_in_workdir(path, sizeof path, "metadata.db");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        unlink(path);
        sqlite3 *db = open_db(path);
        exec_sql(db, cases[i].setup);
        host_reset();
        uint64_t id = jx_get_db_id_fn(db);
        CHECK(id == cases[i].id, "case %zu: id %" PRIu64 ", not %" PRIu64, i, id, cases[i].id);
        if (cases[i].message)
            CHECK(logged(JX_LOG_ERROR, cases[i].message), "case %zu: no \"%s\"", i, cases[i].message);
        else
            CHECK(host.log_count == 0, "case %zu logged \"%s\"", i, host.log[0].text);
        sqlite3_close(db);
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PLUGIN WORKDIR\n", argv[0]);
        return 2;
    }
    snprintf(workdir, sizeof workdir, "%s", argv[2]);
    mkdir(workdir, 0755);
    path_in_workdir(db_path, sizeof db_path, "opcua.db");

    /* As the daemon loads it: every symbol resolved now, none made global. */
    plugin_handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!plugin_handle) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    CHECK(host.registrations == 1, "registered %d times on load", host.registrations);
    if (host.registrations != 1) return 1;
    const struct jx_plugin *p = host.registered;
    CHECK(p == dlsym(plugin_handle, "opcua_plugin"), "registered another descriptor than opcua_plugin");
    CHECK(strcmp(p->name, "opcua") == 0 && strcmp(p->version, "7.23.3") == 0, "plugin %s %s", p->name, p->version);
    CHECK(p->routine && p->format && p->status && p->teardown && p->options, "a callback or the options missing");
    if (failures) return 1;

    case_exchange();
    case_name_filter();
    case_object_mode();
    case_missing_database();
    case_id_cache();
    case_db_id();

    host_reset();
    dlclose(plugin_handle);
    if (failures) {
        fprintf(stderr, "device smoke test: %d checks failed\n", failures);
        return 1;
    }
    printf("device smoke test: the plugin behaved as the host expects\n");
    return 0;
}
