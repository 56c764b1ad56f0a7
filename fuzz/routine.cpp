// The collection routine over an opcua_data whose rows hold whatever the
// input says: text, reals or NULL where integers belong, negative and huge
// sizes, ids beyond 32 bits, big blobs, tables with other columns. One sender
// is driven through the host stand-in with the option combination and the
// delivery results the input picks, then a second sender reads the stored
// progress back.
//
// Beyond not crashing: JX_ROUTINE_NOTHING hands over nothing, JX_ROUTINE_DONE
// and JX_ROUTINE_MORE one blob, an array blob holds at most opcua_segments
// records. Where the rows are what the writing service makes (integer ids
// within 32 bits, its schema), the records delivered with status 0 are
// exactly the rows due, in id order, and the second sender finds nothing
// left.
//
// Input: byte 0 options, byte 1 delivery failures, then cells (see Reader).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "jx_blobmsg.h"

#include "jx_host.h"
#include "opcua_schema.h"
#include "plugin_under_test.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;
constexpr int kMaxRows = 48;
constexpr size_t kMaxZeroblob = 1u << 20;   // one cell
constexpr size_t kMaxBlobBytes = 2u << 20;  // all cells of one input
constexpr char kSender[] = "fuzz";

const int64_t kInteresting[] = {0,
                                1,
                                -1,
                                2,
                                3,
                                255,
                                256,
                                65535,
                                (1 << 24) - 1,
                                1 << 24,
                                INT32_MAX - 1,
                                INT32_MAX,
                                int64_t{INT32_MAX} + 1,
                                INT32_MIN,
                                int64_t{INT32_MIN} - 1,
                                int64_t{1} << 32,
                                (int64_t{1} << 32) + 1,
                                INT64_MAX,
                                INT64_MIN};

struct Schema {
    const char *create;
    int columns;
    bool writers;  // the writing service's own layout
};
const Schema kSchemas[] = {
    {JX_TEST_OPCUA_SCHEMA, 5, true},
    {"CREATE TABLE opcua_data(id, time, name, size, data)", 5, false},
    {"CREATE TABLE opcua_data(id, name, data)", 3, false},
    {"CREATE TABLE opcua_data(id INTEGER PRIMARY KEY, time INTEGER, name TEXT, size INTEGER, data BLOB, "
     "extra)",
     6, true},
};

const int kSegments[] = {1, 2, 3, 512};

// Takes bytes from the input; past its end every read gives zeros.
class Reader {
  public:
    Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool done() const { return p_ >= end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint64_t bytes(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; i++) v |= uint64_t{byte()} << (8 * i);
        return v;
    }
    std::string text(size_t n) {
        size_t have = static_cast<size_t>(end_ - p_);
        if (n > have) n = have;
        std::string s(reinterpret_cast<const char *>(p_), n);
        p_ += n;
        return s;
    }

    // One cell: a tag byte, then its value. Binds it to ?index of stmt.
    void bind_cell(sqlite3_stmt *stmt, int index, size_t *blob_budget) {
        uint8_t tag = byte();
        switch (tag % 8) {
        case 0: sqlite3_bind_null(stmt, index); break;
        case 1:
            sqlite3_bind_int64(stmt, index, kInteresting[byte() % (sizeof kInteresting / sizeof kInteresting[0])]);
            break;
        case 2: sqlite3_bind_int64(stmt, index, static_cast<int8_t>(byte())); break;
        case 3: sqlite3_bind_int64(stmt, index, static_cast<int64_t>(bytes(8))); break;
        case 4: {
            uint64_t bits = bytes(8);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            sqlite3_bind_double(stmt, index, d);
            break;
        }
        case 5: {
            std::string s = text(byte());
            sqlite3_bind_text(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            break;
        }
        case 6: {
            std::string s = text(byte());
            sqlite3_bind_blob(stmt, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
            break;
        }
        default: {
            size_t n = static_cast<size_t>(bytes(2)) << (byte() % 5);
            if (n > kMaxZeroblob) n = kMaxZeroblob;
            if (n > *blob_budget) n = *blob_budget;
            *blob_budget -= n;
            sqlite3_bind_zeroblob(stmt, index, static_cast<int>(n));
        }
        }
    }

  private:
    const uint8_t *p_;
    const uint8_t *end_;
};

struct Db {
    sqlite3 *db = nullptr;
    explicit Db(const std::string &path) {
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
    }
    ~Db() { sqlite3_close(db); }
    void exec(const char *sql) const {
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            fprintf(stderr, "%s: %s\n", sql, sqlite3_errmsg(db));
            abort();
        }
    }
};

struct Case {
    const Schema *schema = nullptr;
    int segments = 1;
    bool object = false;
    bool filter = false;
    bool invert = false;
    std::vector<std::string> patterns;
    uint16_t failures = 0;  // bit i set: delivery i fails
    bool sane = false;      // rows as the writing service makes them
    int64_t start = 0;      // the stored last sent id the sender starts from
};

constexpr char kDbPrefix[] = "jx-fuzz-routine-";

const std::string &db_dir() {
    static const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return dir;
}

// One database per process, named by its pid.
const std::string &db_path() {
    static const std::string path = db_dir() + "/" + kDbPrefix + std::to_string(getpid()) + ".db";
    return path;
}

void remove_db(const std::string &path) {
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) unlink((path + suffix).c_str());
}

// A fuzzer that crashed or was stopped leaves its database behind (and fork
// mode starts many): those of processes that are gone are removed here.
void remove_stale_dbs() {
    DIR *dir = opendir(db_dir().c_str());
    if (!dir) return;
    const size_t prefix = std::strlen(kDbPrefix);
    while (const dirent *e = readdir(dir)) {
        if (std::strncmp(e->d_name, kDbPrefix, prefix) != 0) continue;
        long pid = std::strtol(e->d_name + prefix, nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            unlink((db_dir() + "/" + e->d_name).c_str());
    }
    closedir(dir);
}

// The connection that writes each input's tables, kept for the whole run.
Db &writer() {
    static Db *w = [] {
        remove_stale_dbs();
        remove_db(db_path());
        std::atexit([] { remove_db(db_path()); });
        auto *db = new Db(db_path());
        db->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF");
        return db;
    }();
    return *w;
}

// Writes the database the input describes and decides what the run must show.
Case build(Reader &in) {
    Case c;
    uint8_t mode = in.byte();
    c.segments = kSegments[mode & 3];
    c.object = mode & 4;
    c.filter = mode & 8;
    c.invert = mode & 16;
    c.schema = &kSchemas[(mode >> 5) & 3];
    bool preset = mode & 128;
    c.failures = static_cast<uint16_t>(in.bytes(2));
    if (c.filter) {
        // Option values are C strings: the host refuses one with a NUL.
        std::string pattern = in.text(in.byte() % 8);
        c.patterns = {"a%", pattern.substr(0, pattern.find('\0'))};
    }

    Db &w = writer();
    w.exec("DROP TABLE IF EXISTS opcua_data; DROP TABLE IF EXISTS sent_id_table");
    w.exec(c.schema->create);
    size_t blob_budget = kMaxBlobBytes;
    c.sane = c.schema->writers;
    if (preset) {
        w.exec(JX_TEST_SENT_ID_SCHEMA);
        sqlite3_stmt *st = nullptr;
        sqlite3_prepare_v2(w.db, "INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES('fuzz', ?1)", -1, &st,
                           nullptr);
        in.bind_cell(st, 1, &blob_budget);
        sqlite3_step(st);
        sqlite3_finalize(st);
        st = nullptr;
        sqlite3_prepare_v2(w.db, "SELECT typeof(last_sent_id), last_sent_id FROM sent_id_table", -1, &st, nullptr);
        bool integer = sqlite3_step(st) == SQLITE_ROW &&
                       std::strcmp(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), "integer") == 0;
        c.start = integer ? sqlite3_column_int64(st, 1) : -1;
        sqlite3_finalize(st);
        if (c.start < 0 || c.start >= INT32_MAX) c.sane = false;
    }

    std::string insert = "INSERT INTO opcua_data VALUES(?1";
    for (int i = 2; i <= c.schema->columns; i++) insert += ",?" + std::to_string(i);
    insert += ")";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(w.db, insert.c_str(), -1, &st, nullptr) != SQLITE_OK) abort();
    w.exec("BEGIN");
    for (int row = 0; row < kMaxRows && !in.done(); row++) {
        for (int col = 1; col <= c.schema->columns; col++) in.bind_cell(st, col, &blob_budget);
        sqlite3_step(st);  // a rejected row (a duplicate or text id) is simply not there
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    }
    sqlite3_finalize(st);
    // Some failures (no rowid left after INT64_MAX) roll the rows back.
    if (!sqlite3_get_autocommit(w.db)) w.exec("COMMIT");

    // Ids past 32 bits and non-integer ids are beyond what the writing
    // service makes; the run must survive them, nothing more.
    st = nullptr;
    sqlite3_prepare_v2(w.db, "SELECT count(*) FROM opcua_data WHERE typeof(id) <> 'integer' OR id > 2147483646", -1,
                       &st, nullptr);
    if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int(st, 0) != 0) c.sane = false;
    sqlite3_finalize(st);

    // A table whose newest id (0 when it is empty) lies below the stored
    // progress has been made again: the sender delivers it from its start.
    st = nullptr;
    sqlite3_prepare_v2(w.db, "SELECT typeof(coalesce(max(id), 0)) = 'integer', coalesce(max(id), 0) FROM opcua_data",
                       -1, &st, nullptr);
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_int(st, 0) && sqlite3_column_int64(st, 1) < c.start)
        c.start = 0;
    sqlite3_finalize(st);
    return c;
}

// A record as it reaches the host, or as a row says it should.
struct Record {
    int64_t time = 0;
    int32_t size = 0;
    bool has_name = false, has_data = false;
    std::string name, data;
    int64_t id = 0;  // rows only
};

// The rows the sender must deliver, in order, read the way the plugin reads
// them: name as text up to a NUL, data as the blob's bytes.
std::vector<Record> due_rows(const Case &c) {
    std::string sql = "SELECT id, time, name, size, data FROM opcua_data WHERE id > ?1";
    if (c.filter)
        sql += c.invert ? " AND (name NOT LIKE ?2 AND name NOT LIKE ?3)" : " AND (name LIKE ?2 OR name LIKE ?3)";
    sql += " ORDER BY id";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(writer().db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) abort();
    sqlite3_bind_int64(st, 1, c.start);
    for (size_t i = 0; i < c.patterns.size(); i++)
        sqlite3_bind_text(st, static_cast<int>(i + 2), c.patterns[i].c_str(), -1, SQLITE_TRANSIENT);
    std::vector<Record> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        Record r;
        r.id = sqlite3_column_int64(st, 0);
        r.time = sqlite3_column_int64(st, 1);
        if (const unsigned char *name = sqlite3_column_text(st, 2)) {
            r.has_name = true;
            r.name = reinterpret_cast<const char *>(name);
        }
        r.size = sqlite3_column_int(st, 3);
        if (const void *data = sqlite3_column_blob(st, 4)) {
            r.has_data = true;
            r.data.assign(static_cast<const char *>(data), static_cast<size_t>(sqlite3_column_bytes(st, 4)));
        }
        out.push_back(r);
    }
    sqlite3_finalize(st);
    return out;
}

// The record a row makes: its data cut to the size the row gives, and
// never more than the blob holds.
bool matches(const Record &got, const Record &row) {
    if (got.time != row.time || got.size != row.size || got.has_name != row.has_name || got.name != row.name)
        return false;
    if (!row.has_data) return !got.has_data;
    if (!got.has_data || row.data.compare(0, got.data.size(), got.data) != 0) return false;
    return row.size <= 0 || got.data.size() == std::min(row.data.size(), static_cast<size_t>(row.size));
}

int64_t stored_progress() {
    sqlite3_stmt *st = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(writer().db, "SELECT last_sent_id FROM sent_id_table WHERE sender_id = 'fuzz'", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

int64_t newest_id() {
    sqlite3_stmt *st = nullptr;
    int64_t v = 0;
    if (sqlite3_prepare_v2(writer().db, "SELECT coalesce(max(id), 0) FROM opcua_data", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

[[noreturn]] void fault(const char *what) {
    fprintf(stderr, "fuzz_routine: %s\n", what);
    abort();
}

std::unique_ptr<jx::host::Instance> sender(const Case &c) {
    std::string error;
    auto inst = std::make_unique<jx::host::Instance>(jx::test::plugin_under_test(), kSender);
    bool ok = inst->set("opcua_db", db_path(), &error) &&
              inst->set("opcua_segments", std::to_string(c.segments), &error) &&
              inst->set("opcua_object", c.object ? "true" : "false", &error);
    if (ok && c.filter)
        ok = inst->set("opcua_filter", "name", &error) && inst->set_list("opcua_filter_name", c.patterns, &error) &&
             inst->set("opcua_filter_invert", c.invert ? "true" : "false", &error);
    if (!ok) fault(error.c_str());
    if (inst->format() != 0) fault("format failed");
    return inst;
}

// One record: a table's attributes. False when it lacks timestamp or size.
bool read_record(const blob_attr *table, Record *r) {
    bool has_time = false, has_size = false;
    const blob_attr *attr;
    unsigned rem;
    blobmsg_for_each_attr(attr, table, rem) {
        auto *a = const_cast<blob_attr *>(attr);
        const char *name = blobmsg_name(a);
        int type = blobmsg_type(a);
        if (std::strcmp(name, "timestamp") == 0 && type == BLOBMSG_TYPE_INT64) {
            r->time = static_cast<int64_t>(blobmsg_get_u64(a));
            has_time = true;
        } else if (std::strcmp(name, "size") == 0 && type == BLOBMSG_TYPE_INT32) {
            r->size = static_cast<int32_t>(blobmsg_get_u32(a));
            has_size = true;
        } else if (std::strcmp(name, "name") == 0 && type == BLOBMSG_TYPE_STRING) {
            r->has_name = true;
            r->name = blobmsg_get_string(a);
        } else if (std::strcmp(name, "data") == 0 && type == BLOBMSG_TYPE_UNSPEC) {
            r->has_data = true;
            r->data.assign(static_cast<const char *>(blobmsg_data(a)), blobmsg_data_len(a));
        }
    }
    return has_time && has_size;
}

// The records of one blob, checked against the mode and the limit.
std::vector<Record> records_of(const Case &c, const std::vector<uint8_t> &bytes) {
    const auto *root = reinterpret_cast<const blob_attr *>(bytes.data());
    if (!blobmsg_check_attr_list(root, BLOBMSG_TYPE_UNSPEC)) fault("a blob that does not parse");
    std::vector<Record> out;
    Record r;
    if (c.object) {
        if (blob_id(root) != BLOBMSG_TYPE_TABLE || !read_record(root, &r)) fault("a table-mode blob is not one record");
        out.push_back(r);
        return out;
    }
    if (blob_id(root) != BLOBMSG_TYPE_ARRAY) fault("an array-mode blob is not an array");
    const blob_attr *table;
    unsigned rem;
    blobmsg_for_each_attr(table, root, rem) {
        r = Record();
        if (blobmsg_type(table) != BLOBMSG_TYPE_TABLE || !read_record(table, &r)) fault("a record lacks attributes");
        out.push_back(r);
    }
    if (out.empty()) fault("an array blob without records");
    if (out.size() > static_cast<size_t>(c.segments)) fault("more records than opcua_segments");
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // JX_FUZZ_LOG=1 shows the plugin's log, for replaying one input.
    static bool quiet = [] {
        jx::host::log_set_capture(false);
        jx::host::log_set_stderr_level(getenv("JX_FUZZ_LOG") ? JX_LOG_PROGRESS : jx::host::kLogQuiet);
        return true;
    }();
    (void)quiet;
    if (size > kMaxInput) return 0;
    Reader in(data, size);
    Case c = build(in);

    std::vector<Record> delivered;
    {
        auto inst = sender(c);
        // Each call hands over at least one record, so the rows plus a call
        // per failed delivery and a last empty call bound a complete run.
        // A filtered sender also passes windows of ids that hold nothing
        // for it, a few where ids lie far apart: it answers 1 with its
        // stored progress moved (past a reset, perhaps below where it
        // was), and a drain goes on.
        const int calls = kMaxRows + 16 + 2 + 8;
        int call = 0;
        for (; call < calls; call++) {
            inst->delivered.clear();
            int64_t stored = stored_progress();
            int result = inst->routine();
            if (result != JX_ROUTINE_DONE && result != JX_ROUTINE_NOTHING && result != JX_ROUTINE_MORE)
                fault("result other than JX_ROUTINE_DONE, JX_ROUTINE_NOTHING, JX_ROUTINE_MORE");
            if ((result == JX_ROUTINE_NOTHING) != inst->delivered.empty() || inst->delivered.size() > 1)
                fault("a result that does not match what was handed over");
            if (result == JX_ROUTINE_NOTHING && c.filter && stored_progress() != stored) continue;
            if (result == JX_ROUTINE_NOTHING) break;
            std::vector<Record> records = records_of(c, inst->delivered[0]);
            bool failed = call < 16 && (c.failures >> call & 1);
            inst->status(failed ? 1 : 0);
            if (!failed) delivered.insert(delivered.end(), records.begin(), records.end());
        }
        if (c.sane && call == calls) fault("the run did not come to an end");
        inst->teardown();
    }
    if (!c.sane) return 0;
    std::vector<Record> due = due_rows(c);
    if (delivered.size() != due.size()) fault("not as many records delivered as rows due");
    for (size_t i = 0; i < due.size(); i++)
        if (!matches(delivered[i], due[i])) fault("a delivered record is not the row due at its place");
    // Past the last row due, a filtered sender's progress may stand past
    // windows that held nothing for it, never past the newest row.
    int64_t last_due = due.empty() ? c.start : due.back().id, stored = stored_progress();
    if (stored != last_due && !(c.filter && stored > last_due && stored <= newest_id()))
        fault("the stored progress is not the last row due");
    auto again = sender(c);
    again->delivered.clear();
    if (again->routine() != JX_ROUTINE_NOTHING || !again->delivered.empty())
        fault("a restarted sender found records already delivered");
    again->teardown();
    return 0;
}
