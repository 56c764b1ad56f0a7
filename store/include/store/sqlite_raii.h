// Scope guards for SQLite objects inside one function: whatever path a
// function leaves by, what it opened is closed, what it prepared is
// finalized and what SQLite allocated is freed. The tools and tests use the
// same guards.
#ifndef JX_STORE_SQLITE_RAII_H
#define JX_STORE_SQLITE_RAII_H

#include <memory>

#include <sqlite3.h>

namespace jx::store {

struct ConnectionCloser {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StmtFinalizer {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Texts from sqlite3_mprintf, sqlite3_str_finish and the like.
struct SqliteFreer {
    void operator()(void *p) const { sqlite3_free(p); }
};
using SqliteText = std::unique_ptr<char, SqliteFreer>;

// Prepares the whole of sql on db; null on failure (sqlite3_errmsg of db
// then tells why).
inline Stmt prepare(sqlite3 *db, const char *sql) {
    sqlite3_stmt *stmt = nullptr;
    // A failed prepare leaves stmt null.
    sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    return Stmt(stmt);
}

}  // namespace jx::store

#endif
