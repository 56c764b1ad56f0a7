// Helpers for the query-building tests: filter lists written byte by byte,
// in heap blocks of exactly their size for bounds checking, opcua_data with
// a record per name, and the values a statement has bound, read back by
// stepping it.
#ifndef JX_TESTS_QUERY_TEST_UTIL_H
#define JX_TESTS_QUERY_TEST_UTIL_H

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "jx_blobmsg.h"

#include "database.h"
#include "exact_copy.h"
#include "filter_list.h"
#include "jx_helpers.h"
#include "log_lines.h"
#include "scope_guards.h"

namespace jx::test::query {

inline const LogLine kBindError{JX_LOG_ERROR, "Error preparing statement\n"};
inline const LogLine kWrongType{JX_LOG_ERROR, "Wrong filter type\n"};

// The padded bytes of a well-formed child.
inline Bytes encode(const Value &v) {
    List one({v});
    const uint8_t *child = static_cast<const uint8_t *>(blob_data(one.attr()));
    return Bytes(child, child + blob_len(one.attr()));
}

// A child written byte by byte: header word, then body exactly as given.
inline Bytes raw_child(bool extended, unsigned id, uint32_t raw_len, const Bytes &body) {
    uint32_t word = (extended ? 0x80000000u : 0u) | (id << 24) | (raw_len & 0xffffffu);
    Bytes out = {static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 8),
                 static_cast<uint8_t>(word)};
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

// A filter list in a heap block of exactly its size. holder() is a blob_buf
// whose only meaningful member is head.
class Exact {
  public:
    explicit Exact(const Bytes &b) : bytes_(b) { holder_.head = attr(); }
    blob_attr *attr() { return bytes_.attr(); }
    blob_buf *holder() { return &holder_; }

  private:
    ExactCopy bytes_;
    blob_buf holder_{};
};

// opcua_data as the collection routine reads it, with one record per name.
inline void fill_records(Db &db, const std::vector<std::string> &names) {
    db.exec(kOpcuaSchema);
    Stmt ins = db.prepare("INSERT INTO opcua_data (time, name, size, data) VALUES (0, ?1, 1, x'00')");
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
        default: out.push_back("'" + std::string(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i))) + "'");
        }
    }
    sqlite3_reset(stmt);
    return out;
}

}  // namespace jx::test::query

#endif
