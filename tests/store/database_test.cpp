// jx_open_db: flags passed through, read-only databases refused unless asked
// for, a busy timeout on every connection handed out.
#include <sys/stat.h>

#include "database.h"
#include "files.h"
#include "jx_helpers.h"
#include "log_lines.h"
#include "temp_dir.h"
#include "unprivileged_child.h"

namespace jx::test::store {
namespace {

// Opens files through jx_open_db with various flags and checks the handle, its access mode, its
// busy timeout and the log line. The tests go from files that cannot be opened, over a writable
// file, to one the process may only read, which needs a child process without privileges. A
// refusal shows as a null handle and one error line, and its wording tells a failed open from a
// read-only database. The log is emptied by each logs() call, so it is read after every open.
class OpenDb : public LoggingTest {};

// The busy timeout of a connection, in milliseconds.
int64_t busy_timeout(sqlite3 *db) {
    sqlite3_stmt *stmt = nullptr;
    int64_t ms = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA busy_timeout", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
        ms = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return ms;
}

TEST_F(OpenDb, FailedOpenLogsThePathAndLeavesNothingOpen) {
    TempDir tmp;
    struct Case {
        std::string path;
        int flags;
    };
    // Neither row for missing.db has SQLITE_OPEN_CREATE, the third lacks the parent directory, and
    // the last names a directory instead of a file.
    const Case cases[] = {
        {tmp.path("missing.db"), SQLITE_OPEN_READWRITE},
        {tmp.path("missing.db"), SQLITE_OPEN_READONLY},
        {tmp.path("no-dir/new.db"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE},
        {tmp.dir(), SQLITE_OPEN_READWRITE},
    };
    // SQLite sets up its globals on first use; count only what a call keeps.
    sqlite3_close(jx_open_db(cases[0].path.c_str(), cases[0].flags));
    // Drops the error line of the warm-up open, which would otherwise be counted against the first
    // case.
    logs();
    for (const Case &c : cases) {
        // SQLite usually allocates a connection even when opening fails, and it must still be
        // closed; equal memory before and after shows that this happened.
        sqlite3_int64 before = sqlite3_memory_used();
        EXPECT_EQ(jx_open_db(c.path.c_str(), c.flags), nullptr) << c.path;
        EXPECT_EQ(sqlite3_memory_used(), before) << c.path << ": a connection was left open";
        EXPECT_EQ(logs(), (Log{{JX_LOG_ERROR, "Failed to open database '" + c.path + "'\n"}}));
    }
    EXPECT_FALSE(exists(tmp.path("missing.db")));
}

// On a file that may be written: exactly SQLITE_OPEN_READONLY is the one way
// to get a read-only connection; every connection gets the busy timeout.
TEST_F(OpenDb, FlagsOnAWritableFile) {
    TempDir tmp;
    exec_sql(tmp.path("data.db"), "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
    struct Case {
        const char *name;
        int flags;
        bool opens, read_only;
    };
    // The last row adds SQLITE_OPEN_NOMUTEX to the read-only flag and is refused although the file
    // itself could be opened. Its read_only value is not compared, because there is no connection
    // to ask.
    const Case cases[] = {
        {"data.db", SQLITE_OPEN_READWRITE, true, false},
        {"new.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, true, false},
        {"data.db", SQLITE_OPEN_READONLY, true, true},
        {"data.db", SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, false, true},
    };
    for (const Case &c : cases) {
        const std::string path = tmp.path(c.name);
        SCOPED_TRACE(path + ", flags " + std::to_string(c.flags));
        sqlite3 *db = jx_open_db(path.c_str(), c.flags);
        EXPECT_EQ(db != nullptr, c.opens);
        if (db) {
            // sqlite3_db_readonly gives 1 for read-only, 0 for writable and -1 for an unknown
            // name, so -1 would count as read-only here.
            EXPECT_EQ(sqlite3_db_readonly(db, "main") != 0, c.read_only);
            EXPECT_EQ(busy_timeout(db), 1000);
            // Table w can be created once per file, so another writable case needs a file of its
            // own.
            EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE w(x)", nullptr, nullptr, nullptr) == SQLITE_OK, !c.read_only);
        }
        // Closing a null handle is a harmless no-op, so refused cases need no branch.
        sqlite3_close(db);
        EXPECT_EQ(logs(), (c.opens ? Log{} : Log{{JX_LOG_ERROR, "Database '" + path + "' is read-only\n"}}));
    }
    EXPECT_TRUE(exists(tmp.path("new.db")));
}

TEST_F(OpenDb, FileTheProcessMayOnlyReadIsRefusedUnlessReadOnlyIsAskedFor) {
    TempDir tmp;
    exec_sql(tmp.path("ro.db"), "CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    // Root may write to a file of mode 0444 all the same, hence the child process below.
    ASSERT_EQ(chmod(tmp.path("ro.db").c_str(), 0444), 0);

    // The path "ro.db" is relative, so the child has to run inside tmp.dir(). Differences come
    // back as text, and an empty string means that every comparison held.
    std::string failure = in_unprivileged_child(tmp.dir(), [] {
        std::string out;
        struct Case {
            int flags;
            bool opens;
        };
        // Asked for read-write access to a write-protected file, SQLite falls back to a read-only
        // connection instead of failing. That is why the expected log line says "read-only" and
        // not "Failed to open".
        const Case cases[] = {
            {SQLITE_OPEN_READWRITE, false},
            {SQLITE_OPEN_READONLY, true},
            {SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, false},
            {SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, false},
        };
        for (const Case &c : cases) {
            const std::string tag = "flags " + std::to_string(c.flags) + ": ";
            sqlite3 *db = jx_open_db("ro.db", c.flags);
            out += differ((tag + "opened").c_str(), db != nullptr, c.opens);
            if (db) out += differ((tag + "busy timeout").c_str(), busy_timeout(db), int64_t{1000});
            sqlite3_close(db);
            out += differ((tag + "log").c_str(), logs(),
                          c.opens ? Log{} : Log{{JX_LOG_ERROR, "Database 'ro.db' is read-only\n"}});
        }
        return out;
    });
    EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace jx::test::store
