// A database made from a few SQL lines, and senders driven through the host
// stand-in the way the daemon drives them.
#ifndef JX_TESTS_COLLECTION_FIXTURE_H
#define JX_TESTS_COLLECTION_FIXTURE_H

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "database.h"
#include "jx_host.h"
#include "log_lines.h"
#include "opcua_priv.h"
#include "plugin_under_test.h"
#include "scope_guards.h"
#include "temp_dir.h"

namespace jx::test::collection {

// Sets up an SQLite file with numbered records and runs a plugin instance against it, so that a
// test can compare what was delivered and logged with what the table holds. A Database must
// outlive the senders reading its file, since its folder goes with it. Sender sets the options,
// runs format, then takes one routine call at a time.
inline const jx::host::Plugin &plugin() { return plugin_under_test(); }

// A database with opcua_data and records whose names are r1, r2, ... and
// whose times are 1000, 1001, ...
class Database {
  public:
    explicit Database(const std::string &sql = "") : path_(dir_.path("opcua.db")) {
        exec_sql(path_, std::string(kOpcuaSchema) + sql);
    }
    const std::string &path() const { return path_; }
    const std::string &dir() const { return dir_.dir(); }
    // Numbering goes on across calls: add(2) then add(1) makes r1, r2 and r3, the last at time
    // 1002.
    void add(int count) {
        std::string sql = "BEGIN;";
        for (int i = 0; i < count; i++) {
            int n = next_++;
            // The modulo keeps the hex literal at four digits, so data has the two bytes that size
            // states: n = 12 gives x'02ff'.
            sql += "INSERT INTO opcua_data(time, name, size, data) VALUES(" + std::to_string(999 + n) + ", 'r" +
                   std::to_string(n) + "', 2, x'0" + std::to_string(n % 10) + "ff');";
        }
        exec_sql(path_, sql + "COMMIT;");
    }
    // Gives "" when the sender has no row or the table does not exist yet.
    std::string last_sent_id(const std::string &sender) const {
        SqliteText q(sqlite3_mprintf("SELECT last_sent_id FROM sent_id_table WHERE sender_id = %Q", sender.c_str()));
        return query_text(path_, q.get());
    }

  private:
    // Declared before path_, whose initializer uses it.
    TempDir dir_;
    std::string path_;
    int next_ = 1;
};

// What one routine call produced.
struct Call {
    int result;
    std::vector<nlohmann::ordered_json> blobs;  // what was handed over, as JSON
    Log log;
};

class Sender {
  public:
    Sender(const std::string &db_path, std::vector<std::pair<std::string, std::string>> options = {},
           const std::string &id = "sender-1")
        : inst_(std::make_unique<jx::host::Instance>(plugin(), id)) {
        std::string error;
        EXPECT_TRUE(inst_->set("opcua_db", db_path, &error)) << error;
        // Applied after opcua_db and before format.
        for (auto &o : options) EXPECT_TRUE(inst_->set(o.first, o.second, &error)) << error;
        EXPECT_EQ(inst_->format(), 0);
    }
    ~Sender() {
        if (!torn_down_) inst_->teardown();
    }

    Call call() {
        jx::host::log_clear();
        // Emptied first, so the result holds this call's blobs alone; delivered() shows the same
        // bytes until the next call.
        inst_->delivered.clear();
        Call c;
        c.result = inst_->routine();
        for (auto &bytes : inst_->delivered)
            c.blobs.push_back(jx::host::blob_to_json(reinterpret_cast<const blob_attr *>(bytes.data())));
        c.log = jx::host::log_take();
        return c;
    }
    const std::vector<std::vector<uint8_t>> &delivered() const { return inst_->delivered; }

    Log status(int s) {
        jx::host::log_clear();
        inst_->status(s);
        return jx::host::log_take();
    }
    int teardown() {
        // Set first so that the destructor does not tear the instance down again.
        torn_down_ = true;
        return inst_->teardown();
    }
    opcua_priv &priv() { return *static_cast<opcua_priv *>(inst_->priv()); }

  private:
    std::unique_ptr<jx::host::Instance> inst_;
    bool torn_down_ = false;
};

// The names of the records in a blob, in order (array or table mode).
inline std::vector<std::string> names_of(const nlohmann::ordered_json &blob) {
    std::vector<std::string> out;
    if (blob.is_array()) {
        for (auto &r : blob) out.push_back(r.value("name", "-"));
    } else {
        // Table mode hands over one object, giving one name, or "-" when it has none.
        out.push_back(blob.value("name", "-"));
    }
    return out;
}

using Names = std::vector<std::string>;

}  // namespace jx::test::collection

#endif
