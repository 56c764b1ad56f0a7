// SQLite databases for tests: made from a few SQL lines, read back as text.
#ifndef JX_TESTS_SUPPORT_DATABASE_H
#define JX_TESTS_SUPPORT_DATABASE_H

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "opcua_schema.h"
#include "scope_guards.h"

namespace jx::test {

inline std::string text_or_null(const char *s) { return s ? s : "(null)"; }

// Every row of a query, columns joined by '|', NULL shown as "NULL".
inline std::vector<std::string> rows(sqlite3 *db, const std::string &sql) {
    std::vector<std::string> out;
    sqlite3_stmt *raw = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    Stmt stmt(raw);
    while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
            if (i) row += "|";
            const unsigned char *t = sqlite3_column_text(stmt.get(), i);
            row += t ? reinterpret_cast<const char *>(t) : "NULL";
        }
        out.push_back(row);
    }
    return out;
}

// A connection, to a database in memory unless a path is given (the file is
// made when missing), with a few SQL lines run on it.
class Db {
  public:
    explicit Db(const std::string &sql = "", const std::string &path = ":memory:") {
        sqlite3 *opened = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK)
            << path;
        db_.reset(opened);
        exec(sql);
    }

    sqlite3 *get() const { return db_.get(); }
    void exec(const std::string &sql) {
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << sql << ": " << text_or_null(err);
        sqlite3_free(err);
    }
    Stmt prepare(const std::string &sql) {
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db_.get());
        return Stmt(stmt);
    }
    std::vector<std::string> rows(const std::string &sql) { return test::rows(db_.get(), sql); }

  private:
    Connection db_;
};

// Runs a few SQL lines on the database file, made when missing.
inline void exec_sql(const std::string &path, const std::string &sql) { Db db(sql, path); }

// The first column of the first row, as text: "" for no row, "NULL" for
// NULL. The file is opened read-only, and a query that fails gives "".
inline std::string query_text(const std::string &path, const std::string &sql) {
    sqlite3 *opened = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
    Connection db(opened);
    std::string out;
    sqlite3_stmt *raw = nullptr;
    if (rc == SQLITE_OK && sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) == SQLITE_OK) {
        Stmt stmt(raw);
        if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
            const unsigned char *t = sqlite3_column_text(stmt.get(), 0);
            out = t ? reinterpret_cast<const char *>(t) : "NULL";
        }
    }
    return out;
}

}  // namespace jx::test

#endif
