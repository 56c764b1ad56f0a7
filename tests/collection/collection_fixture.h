// A database made from a few SQL lines, and senders driven through the host
// stand-in the way the daemon drives them.
#ifndef JX_TESTS_COLLECTION_FIXTURE_H
#define JX_TESTS_COLLECTION_FIXTURE_H

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "jx_host.h"
#include "test_support.h"
#include "opcua_priv.h"

namespace collection {

inline const jxh::Plugin &plugin() { return jxtest::plugin_under_test(); }

// The table as the OPC UA client service makes it.
constexpr char kSchema[] =
    "CREATE TABLE opcua_data(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, name TEXT,"
    " size INTEGER, data BLOB);";

class TempDir {
  public:
    TempDir() {
        const char *base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/jx-collection-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        path_ = mkdtemp(buf.data());
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Runs SQL on the database file, creating it when missing.
inline void exec_sql(const std::string &db_path, const std::string &sql) {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    char *err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << "\n" << sql;
    sqlite3_free(err);
    sqlite3_close(db);
}

// The first column of the first row, as text ("" for none, "NULL" for NULL).
inline std::string query_text(const std::string &db_path, const std::string &sql) {
    sqlite3 *db = nullptr;
    std::string out;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
            const unsigned char *t = sqlite3_column_text(stmt, 0);
            out = t ? reinterpret_cast<const char *>(t) : "NULL";
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

// A database with opcua_data and records whose names are r1, r2, ... and
// whose times are 1000, 1001, ...
class Database {
  public:
    explicit Database(const std::string &sql = "") : path_(dir_.path() + "/opcua.db") {
        exec_sql(path_, std::string(kSchema) + sql);
    }
    const std::string &path() const { return path_; }
    void add(int count) {
        std::string sql = "BEGIN;";
        for (int i = 0; i < count; i++) {
            int n = next_++;
            sql += "INSERT INTO opcua_data(time, name, size, data) VALUES(" + std::to_string(999 + n) + ", 'r" +
                   std::to_string(n) + "', 2, x'0" + std::to_string(n % 10) + "ff');";
        }
        exec_sql(path_, sql + "COMMIT;");
    }
    std::string last_sent_id(const std::string &sender) const {
        char *q = sqlite3_mprintf("SELECT last_sent_id FROM sent_id_table WHERE sender_id = %Q", sender.c_str());
        std::string out = query_text(path_, q);
        sqlite3_free(q);
        return out;
    }

  private:
    TempDir dir_;
    std::string path_;
    int next_ = 1;
};

// What one routine call produced.
struct Call {
    int result;
    std::vector<nlohmann::ordered_json> blobs;  // what was handed over, as JSON
    std::vector<jxh::LogLine> log;
};

class Sender {
  public:
    Sender(const std::string &db_path, std::vector<std::pair<std::string, std::string>> options = {},
           const std::string &id = "sender-1")
        : inst_(std::make_unique<jxh::Instance>(plugin(), id)) {
        std::string error;
        EXPECT_TRUE(inst_->set("opcua_db", db_path, &error)) << error;
        for (auto &o : options) EXPECT_TRUE(inst_->set(o.first, o.second, &error)) << error;
        EXPECT_EQ(inst_->format(), 0);
    }
    ~Sender() {
        if (!torn_down_) inst_->teardown();
    }

    Call call() {
        jxh::log_clear();
        inst_->delivered.clear();
        Call c;
        c.result = inst_->routine();
        for (auto &bytes : inst_->delivered)
            c.blobs.push_back(jxh::blob_to_json(reinterpret_cast<const blob_attr *>(bytes.data())));
        c.log = jxh::log_take();
        return c;
    }
    const std::vector<std::vector<uint8_t>> &delivered() const { return inst_->delivered; }

    std::vector<jxh::LogLine> status(int s) {
        jxh::log_clear();
        inst_->status(s);
        return jxh::log_take();
    }
    int teardown() {
        torn_down_ = true;
        return inst_->teardown();
    }
    opcua_priv &priv() { return *static_cast<opcua_priv *>(inst_->priv()); }

  private:
    std::unique_ptr<jxh::Instance> inst_;
    bool torn_down_ = false;
};

// The names of the records in a blob, in order (array or table mode).
inline std::vector<std::string> names_of(const nlohmann::ordered_json &blob) {
    std::vector<std::string> out;
    if (blob.is_array()) {
        for (auto &r : blob) out.push_back(r.value("name", "-"));
    } else {
        out.push_back(blob.value("name", "-"));
    }
    return out;
}

using Names = std::vector<std::string>;
using Log = std::vector<jxh::LogLine>;

}  // namespace collection

#endif
