/*
 * Creates the benchmark's SQLite files and sets or reads a sender's progress in them. The records
 * come from a run of the simulator at JX_SIM_PATH, while the rows of sent_id_table are written
 * here directly. A case calls start_sender to put its sender at a chosen id, lets the code under
 * test deliver, and then reads the result with stored_progress. open_db, exec and prepare end the
 * process on an error, so their callers need no checks; stored_progress does its own preparing
 * because a missing table is an answer there.
 */
#include "databases.h"

#include <cstdio>

#include "bench_util.h"
#include "children.h"

namespace jx::bench {

namespace {

constexpr int64_t kFirstTime = 1700000000;  // 2023-11-14T22:13:20Z, one record a second

// The table as the plugin makes it, should the sender be new.
constexpr char kCreateSentIdTable[] =
    "CREATE TABLE IF NOT EXISTS sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "sender_id VARCHAR(64), last_sent_id INT)";
constexpr char kDeleteSenders[] = "DELETE FROM sent_id_table";
constexpr char kInsertSender[] = "INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES(?1, ?2)";
constexpr char kSelectSender[] = "SELECT last_sent_id FROM sent_id_table WHERE sender_id = ?1 LIMIT 1";

}  // namespace

Db open_db(const std::string &path, int extra_flags) {
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | extra_flags, nullptr);
    // Wrapped before the check, because SQLite usually hands out a handle even when opening fails,
    // and the message is read from it. The handle is null when memory ran out.
    Db db(raw);
    if (rc != SQLITE_OK) die("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : "out of memory"));
    return db;
}

void exec(sqlite3 *db, const std::string &sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) die(sql + ": " + sqlite3_errmsg(db));
}

Stmt prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *raw = nullptr;
    // The length -1 makes SQLite read the text up to its terminating zero.
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) die(std::string(sql) + ": " + sqlite3_errmsg(db));
    return Stmt(raw);
}

std::vector<std::string> value_group_names() {
    std::vector<std::string> names;
    for (int i = 0; i < kValueGroups; i++) {
        char name[16];
        // Three digits are enough for 0 to 999, and "group-999" with its zero takes 10 of the 16
        // bytes.
        std::snprintf(name, sizeof name, "group-%03d", i);
        names.emplace_back(name);
    }
    return names;
}

void make_database(const std::string &path, int64_t records, const char *journal) {
    make_database_of(path, records, 64, journal);
}

void make_database_of(const std::string &path, int64_t records, int64_t bytes, const char *journal) {
    std::string names;
    for (const std::string &n : value_group_names()) names += (names.empty() ? "" : ",") + n;
    // The same number at both ends, for example "64-64", gives every record the same payload size.
    std::string size = std::to_string(bytes) + "-" + std::to_string(bytes);
    run_or_die(
        {JX_SIM_PATH, "--db", path, "--count", std::to_string(records), "--size", size, "--journal", journal, "--names",
         names, "--seed", "1", "--batch", "100000", "--time", std::to_string(kFirstTime), "--recreate"},
        path + ".sim.out", path + ".sim.err");
}

void start_sender(const std::string &path, const std::string &sender, int64_t last_sent_id) {
    Db db = open_db(path);
    exec(db.get(), kCreateSentIdTable);
    exec(db.get(), kDeleteSenders);
    Stmt ins = prepare(db.get(), kInsertSender);
    sqlite3_bind_text(ins.get(), 1, sender.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins.get(), 2, last_sent_id);
    // With no transaction open, the insert commits by itself once it steps to SQLITE_DONE, so the
    // checkpoint that follows can move it into the database file.
    if (sqlite3_step(ins.get()) != SQLITE_DONE) die(std::string("cannot set a sender: ") + sqlite3_errmsg(db.get()));
    // Every run starts from an empty WAL: how full earlier runs left it
    // decides when automatic checkpoints fall, and a count must not depend
    // on that.
    exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
}

int64_t stored_progress(const std::string &path, const std::string &sender) {
    Db db = open_db(path);
    sqlite3_stmt *raw = nullptr;
    // Preparing fails while sent_id_table does not exist yet; that counts as no stored progress
    // and gives -1, like a sender without a row.
    if (sqlite3_prepare_v2(db.get(), kSelectSender, -1, &raw, nullptr) != SQLITE_OK) return -1;
    Stmt stmt(raw);
    sqlite3_bind_text(raw, 1, sender.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(raw) == SQLITE_ROW ? sqlite3_column_int64(raw, 0) : -1;
}

}  // namespace jx::bench
