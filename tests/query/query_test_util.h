// Helpers for the query-building tests: filter lists built with the blob
// layer or byte by byte, exact-size heap copies for bounds checking, an
// SQLite database made from a few SQL lines, and the values a statement has
// bound, read back by stepping it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "jx_blobmsg.h"

#include "jx_helpers.h"
#include "jx_host.h"
#include "test_support.h"

namespace qt {

using Bytes = std::vector<uint8_t>;
using Logs = std::vector<std::string>;

inline Logs logs() { return jxtest::log_texts(); }
inline const std::string kBindError = "4 Error preparing statement\n";
inline const std::string kWrongType = "4 Wrong filter type\n";

// One child of a filter list, as the blob layer writes it.
struct Value {
    int type;
    std::string text;  // strings
    uint64_t number;   // integers, as stored (two's complement)
    const char *name;  // blobmsg name, ignored by the binders
};

inline Value str(std::string s, const char *name = nullptr) {
    return Value{BLOBMSG_TYPE_STRING, std::move(s), 0, name};
}
inline Value i64(int64_t v) { return Value{BLOBMSG_TYPE_INT64, "", static_cast<uint64_t>(v), nullptr}; }
inline Value i32(int32_t v) {
    return Value{BLOBMSG_TYPE_INT32, "", static_cast<uint32_t>(v), nullptr};
}
inline Value i16(int16_t v) {
    return Value{BLOBMSG_TYPE_INT16, "", static_cast<uint16_t>(v), nullptr};
}
inline Value boolean(bool v) { return Value{BLOBMSG_TYPE_BOOL, "", v ? 1u : 0u, nullptr}; }

inline void add_value(blob_buf *b, const Value &v) {
    int rc = 0;
    switch (v.type) {
    case BLOBMSG_TYPE_STRING: rc = blobmsg_add_string(b, v.name, v.text.c_str()); break;
    case BLOBMSG_TYPE_INT64: rc = blobmsg_add_u64(b, v.name, v.number); break;
    case BLOBMSG_TYPE_INT32: rc = blobmsg_add_u32(b, v.name, static_cast<uint32_t>(v.number)); break;
    case BLOBMSG_TYPE_INT16: rc = blobmsg_add_u16(b, v.name, static_cast<uint16_t>(v.number)); break;
    case BLOBMSG_TYPE_BOOL: rc = blobmsg_add_u8(b, v.name, static_cast<uint8_t>(v.number)); break;
    default: {
        // Containers and raw bytes: an empty payload is enough here.
        rc = blobmsg_add_field(b, v.type, v.name, nullptr, 0);
    }
    }
    ASSERT_EQ(rc, 0);
}

// A filter list in a blob_buf: the root (id 0) holds the values in order.
class List {
  public:
    explicit List(const std::vector<Value> &values) {
        blob_buf_init(&buf_, 0);
        for (const Value &v : values) add_value(&buf_, v);
    }
    ~List() { blob_buf_free(&buf_); }
    List(const List &) = delete;
    List &operator=(const List &) = delete;
    blob_attr *attr() { return buf_.head; }
    blob_buf *holder() { return &buf_; }
    void free_now() { blob_buf_free(&buf_); }

  private:
    blob_buf buf_{};
};

// The padded bytes of a well-formed child.
inline Bytes encode(const Value &v) {
    List one({v});
    const uint8_t *child = static_cast<const uint8_t *>(blob_data(one.attr()));
    return Bytes(child, child + blob_len(one.attr()));
}

// A child written byte by byte: header word, then body exactly as given.
inline Bytes raw_child(bool extended, unsigned id, uint32_t raw_len, const Bytes &body) {
    uint32_t word = (extended ? 0x80000000u : 0u) | (id << 24) | (raw_len & 0xffffffu);
    Bytes out = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                 static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// A filter list whose root (id 0) holds exactly the given children.
inline Bytes list_bytes(const std::vector<Bytes> &children) {
    Bytes payload;
    for (const Bytes &c : children) payload.insert(payload.end(), c.begin(), c.end());
    Bytes out = raw_child(false, 0, static_cast<uint32_t>(payload.size() + 4), payload);
    return out;
}

// Bytes in a heap block of exactly their size: ASan reports any read past
// the end. holder() is a blob_buf whose only meaningful member is head.
class Exact {
  public:
    explicit Exact(const Bytes &b) : p_(static_cast<uint8_t *>(std::malloc(b.size() ? b.size() : 1))) {
        std::memcpy(p_, b.data(), b.size());
        holder_.head = attr();
    }
    ~Exact() { std::free(p_); }
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    blob_attr *attr() { return reinterpret_cast<blob_attr *>(p_); }
    blob_buf *holder() { return &holder_; }

  private:
    uint8_t *p_;
    blob_buf holder_{};
};

struct StmtFinalize {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

struct CFree {
    void operator()(void *p) const { std::free(p); }
};
struct SqliteFree {
    void operator()(void *p) const { sqlite3_free(p); }
};
using CText = std::unique_ptr<char, CFree>;
using SqliteText = std::unique_ptr<char, SqliteFree>;

inline std::string text_or_null(const char *s) { return s ? s : "(null)"; }

// A database (in memory unless a path is given) made from a few SQL lines.
class Db {
  public:
    explicit Db(const char *sql = "", const char *path = ":memory:") {
        EXPECT_EQ(sqlite3_open(path, &db_), SQLITE_OK);
        exec(sql);
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;
    sqlite3 *get() { return db_; }
    void exec(const char *sql) {
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &err), SQLITE_OK) << text_or_null(err);
        sqlite3_free(err);
    }
    Stmt prepare(const std::string &sql) {
        sqlite3_stmt *s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db_);
        return Stmt(s);
    }

  private:
    sqlite3 *db_ = nullptr;
};

// opcua_data as the collection routine reads it, with one record per name.
inline void fill_records(Db &db, const std::vector<std::string> &names) {
    db.exec("CREATE TABLE opcua_data (id INTEGER PRIMARY KEY, timestamp INTEGER, name TEXT,"
            " size INTEGER, data BLOB)");
    Stmt ins = db.prepare("INSERT INTO opcua_data (timestamp, name, size, data) VALUES (0, ?1, 1, x'00')");
    for (const std::string &n : names) {
        sqlite3_bind_text(ins.get(), 1, n.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(ins.get()), SQLITE_DONE);
        sqlite3_reset(ins.get());
    }
}

// Steps a statement once and renders each result column: NULL, an integer
// in decimal, or text in single quotes. Resets the statement.
inline std::vector<std::string> row(sqlite3_stmt *stmt) {
    std::vector<std::string> out;
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_NULL: out.push_back("NULL"); break;
        case SQLITE_INTEGER: out.push_back(std::to_string(sqlite3_column_int64(stmt, i))); break;
        default:
            out.push_back("'" + std::string(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i))) + "'");
        }
    }
    sqlite3_reset(stmt);
    return out;
}

// Clears the log capture for one test.
class QueryTest : public ::testing::Test {
  protected:
    void SetUp() override { jxh::log_clear(); }
};

}  // namespace qt
