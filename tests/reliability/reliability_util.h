// Shared pieces of the reliability tests: record ids read back from blobs,
// draining a sender, database files copied from a template.
#ifndef JX_TESTS_RELIABILITY_UTIL_H
#define JX_TESTS_RELIABILITY_UTIL_H

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "collection_fixture.h"
#include "temp_dir.h"

namespace jx::test::reliability {

using collection::Call;
using collection::Sender;
using Ids = std::vector<int>;
using Options = std::vector<std::pair<std::string, std::string>>;

// Databases written many times over are kept in memory when the machine
// offers it: a file system that syncs for real makes every commit slow.
inline void prefer_memory_tmpdir() {
    struct stat sb;
    if (!std::getenv("TMPDIR") && stat("/dev/shm", &sb) == 0 && S_ISDIR(sb.st_mode) && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
}

// The test records are named r<id>.
inline int id_of(const nlohmann::ordered_json &record) {
    std::string name = record.value("name", "");
    return name.size() > 1 && name[0] == 'r' ? std::atoi(name.c_str() + 1) : -1;
}

// The records of a blob in order: the elements of an array, or the one
// top-level table.
inline std::vector<nlohmann::ordered_json> records_of(const nlohmann::ordered_json &blob) {
    if (blob.is_array()) return std::vector<nlohmann::ordered_json>(blob.begin(), blob.end());
    return {blob};
}

inline Ids ids_of(const nlohmann::ordered_json &blob) {
    Ids out;
    for (const auto &r : records_of(blob)) out.push_back(id_of(r));
    return out;
}

inline Ids range(int first, int last) {
    Ids out;
    for (int i = first; i <= last; i++) out.push_back(i);
    return out;
}

// Calls the routine, confirming every blob, until a call hands over
// nothing; the ids handed over, in order.
inline Ids drain(Sender &s, int max_calls = 200) {
    Ids out;
    for (int i = 0; i < max_calls; i++) {
        Call c = s.call();
        if (c.blobs.empty()) return out;
        for (int id : ids_of(c.blobs[0])) out.push_back(id);
        s.status(0);
    }
    ADD_FAILURE() << "the sender never ran dry";
    return out;
}

// A database file and the records in it, copied afresh for each run.
class Template {
  public:
    // sql runs after the table as the OPC UA client service makes it.
    explicit Template(const std::string &sql) : path_(dir_.path("template.db")) {
        exec_sql(path_, std::string(kOpcuaSchema) + sql);
    }
    // A fresh copy at dir/run.db, without the journal files of an earlier one.
    std::string fresh_copy() const {
        std::string run = dir_.path("run.db");
        for (const char *suffix : {"-journal", "-wal", "-shm"}) std::filesystem::remove(run + suffix);
        std::filesystem::copy_file(path_, run, std::filesystem::copy_options::overwrite_existing);
        return run;
    }
    const std::string &dir() const { return dir_.dir(); }

  private:
    TempDir dir_;
    std::string path_;
};

// Records r1..r<count>, time 1000 + id, each with `size` bytes of random
// data (random once, when the template is made).
inline std::string records_sql(int count, int size) {
    std::string sql = "BEGIN;";
    for (int i = 1; i <= count; i++)
        sql += "INSERT INTO opcua_data(id, time, name, size, data) VALUES(" + std::to_string(i) + ", " +
               std::to_string(1000 + i) + ", 'r" + std::to_string(i) + "', " + std::to_string(size) + ", randomblob(" +
               std::to_string(size) + "));";
    return sql + "COMMIT;";
}

// Every record of the database as the plugin hands it over (array mode, no
// filter), by id: what a run under faults must reproduce exactly.
inline std::map<int, nlohmann::ordered_json> reference_records(const std::string &db_path) {
    std::map<int, nlohmann::ordered_json> out;
    Sender s(db_path, {{"opcua_segments", "512"}}, "reference");
    for (int i = 0; i < 100; i++) {
        Call c = s.call();
        if (c.blobs.empty()) break;
        for (const auto &r : records_of(c.blobs[0])) out[id_of(r)] = r;
        s.status(0);
    }
    return out;
}

}  // namespace jx::test::reliability

#endif
