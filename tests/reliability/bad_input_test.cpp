// Bad input: database files that are not what they should be, record ids a
// 32-bit sender cannot carry, odd sender ids and filter patterns, short
// cache files. Each gives its message and its result, crashes nothing, and
// moves no progress wrongly: what is stored in sent_id_table always names a
// record that was delivered whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "files.h"
#include "jx_helpers.h"
#include "reliability_util.h"

namespace jx::test::reliability {
namespace {

using collection::Names;

class BadInput : public ::testing::Test {
  protected:
    void SetUp() override {
        prefer_memory_tmpdir();
        jx::host::log_set_stderr_level(jx::host::kLogQuiet);
    }
};

// Writes `bytes` over the file at `offset`.
void overwrite(const std::string &path, long offset, const std::string &bytes) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f << bytes;
}

constexpr char kPageSizeSql[] = "PRAGMA page_size=1024;";
constexpr char kStored50[] =
    JX_TEST_SENT_ID_SCHEMA "INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES('sender-1', 50);";

std::string setup_failed() {
    return "Failed to find/create sent_id_table table in the database and/or find/create sender row in the table\n";
}

// The file where the database should be is something else. Each call fails
// the same way, creates nothing, and leaves the file as it was, but for the
// sender's row that the set-up adds to a database without usable records.
TEST_F(BadInput, DatabaseFiles) {
    struct Case {
        const char *what;
        std::function<void(const std::string &path)> make;
        std::function<Log(const std::string &path)> log;
        bool set_up_writes = false;  // makes sent_id_table in a database without usable records
    };
    auto open_failed = [](const std::string &path) {
        std::string line = "Failed to open database '" + path + "'\n";
        return Log{{JX_LOG_ERROR, line}, {JX_LOG_ERROR, line}};
    };
    // A database made by one SQL text, and one error line on each call.
    auto made_by = [](const std::string &sql) { return [sql](const std::string &p) { exec_sql(p, sql); }; };
    auto one_error = [](const std::string &text) {
        return [text](const std::string &) { return Log{{JX_LOG_ERROR, text}}; };
    };
    auto not_a_database = one_error(setup_failed());
    // A valid database of many pages, then damaged.
    auto records = [](const std::string &path) {
        exec_sql(path, std::string(kPageSizeSql) + kOpcuaSchema + kStored50 + records_sql(300, 200));
    };
    const Case cases[] = {
        {"a text file", [](const std::string &p) { write_file(p, std::string(5000, 'x')); }, not_a_database},
        {"the first 50 bytes of a database",
         [&](const std::string &p) {
             records(p);
             write_file(p, read_file<std::string>(p).substr(0, 50));
         },
         not_a_database},
        {"a database whose header is overwritten",
         [&](const std::string &p) {
             records(p);
             overwrite(p, 0, "not a database!!");
         },
         not_a_database},
        // Its writer has not made it yet, or is writing it over in place:
        // a table made now could land between the writer's pages.
        {"an empty file", [](const std::string &p) { write_file(p, std::string()); },
         [](const std::string &p) {
             return Log{{JX_LOG_ERROR, "Database '" + p +
                                           "' is empty; it is set up once its writer has made its "
                                           "tables\n"}};
         }},
        {"a directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }, open_failed},
        {"a dangling symbolic link", [](const std::string &p) { symlink((p + "-target").c_str(), p.c_str()); },
         open_failed},
        // Its writer has not made its table yet: nothing is written into it.
        {"a database without opcua_data", made_by("CREATE TABLE other(x);"),
         one_error("Error preparing statement: no such table: opcua_data\n")},
        {"a database in WAL mode without a table yet", made_by("PRAGMA journal_mode=WAL;"),
         one_error("Error preparing statement: no such table: opcua_data\n")},
        {"an opcua_data without the data column",
         made_by("CREATE TABLE opcua_data(id INTEGER PRIMARY KEY, time INTEGER, name TEXT);"
                 "INSERT INTO opcua_data VALUES(1, 1, 'r1');"),
         one_error("Error preparing statement: no such column: data\n"), true},
        // With 4 columns the length that the query adds would be read as
        // the data: nothing is handed over wrong.
        {"an opcua_data of 4 columns",
         made_by("CREATE TABLE opcua_data(id INTEGER PRIMARY KEY, time INTEGER, name TEXT, data BLOB);"
                 "INSERT INTO opcua_data VALUES(1, 1, 'r1', x'0102');"),
         one_error("Table 'opcua_data' has 4 columns; at least 5 are needed\n"), true},
        // Read by position, its time would go out as the name and its size
        // as the data.
        {"an opcua_data of another layout",
         made_by("CREATE TABLE opcua_data(id INTEGER PRIMARY KEY, name TEXT, time INTEGER, data BLOB, size INTEGER);"
                 "INSERT INTO opcua_data VALUES(1, 'r1', 1700000000, x'0102', 2);"),
         one_error("Table 'opcua_data' has no column name at position 2; columns 0, 2 and 4 must be id, name and "
                   "data\n"),
         true},
        // Read by position, the time would go out as the size and the size
        // as the time.
        {"an opcua_data with its time and size swapped",
         made_by("CREATE TABLE opcua_data(id INTEGER PRIMARY KEY, size INTEGER, name TEXT, time INTEGER, data BLOB);"
                 "INSERT INTO opcua_data VALUES(1, 2, 'r1', 1700000000, x'0102');"),
         one_error("Table 'opcua_data' has its column size at position 1; columns 1 and 3 must be the time and the "
                   "size\n"),
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.path("opcua.db");
        c.make(path);
        struct stat sb;
        bool regular = stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
        std::string before = regular ? read_file<std::string>(path) : "";
        Sender s(path, {{"opcua_segments", "5"}});
        for (int i = 0; i < 2; i++) {
            Call call = s.call();
            EXPECT_EQ(call.result, JX_ROUTINE_NOTHING);
            EXPECT_TRUE(call.blobs.empty());
            EXPECT_EQ(call.log, c.log(path));
            EXPECT_EQ(s.priv().db, nullptr);
        }
        s.teardown();
        EXPECT_FALSE(std::filesystem::exists(path + "-target"));
        if (regular && !c.set_up_writes) {
            EXPECT_EQ(read_file<std::string>(path), before);
        }
        if (c.set_up_writes) {
            EXPECT_EQ(query_text(path, "SELECT sender_id || ':' || last_sent_id FROM sent_id_table"), "sender-1:0");
        }
    }
}

// Reads a varint of the database file format at p; its length into *len.
uint64_t file_varint(const unsigned char *p, int *len) {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
        v = (v << 7) | (p[i] & 0x7f);
        if (p[i] < 0x80) {
            *len = i + 1;
            return v;
        }
    }
    *len = 9;
    return (v << 8) | p[8];
}

// Damages the cell of the row at `id` in the table's leaf pages: its key
// reads 5, and its record header is broken where `header` is set. A read
// stepping onto it fails, or meets an id that does not ascend; a seek to
// the ids after the row before it passes it by, as SQLite's search within
// the page is led past it by the key.
void damage_row_key(const std::string &path, int id, bool header) {
    constexpr size_t kPage = 1024;  // kPageSizeSql
    std::string bytes = read_file<std::string>(path);
    auto *b = reinterpret_cast<unsigned char *>(bytes.data());
    for (size_t page = kPage; page + kPage <= bytes.size(); page += kPage) {
        const unsigned char *head = b + page;
        if (head[0] != 0x0d) continue;  // a table's leaf
        int cells = head[3] << 8 | head[4];
        for (int k = 0; k < cells; k++) {
            size_t cell = page + (head[8 + 2 * k] << 8 | head[9 + 2 * k]);
            int len = 0;
            file_varint(b + cell, &len);
            size_t key = cell + static_cast<size_t>(len);
            if (file_varint(b + key, &len) != static_cast<uint64_t>(id) || len != 1) continue;
            overwrite(path, static_cast<long>(key), header ? std::string("\x80\x05\x7f", 3) : std::string("\x05"));
            return;
        }
    }
    FAIL() << "no cell of row " << id;
}

// Damage inside the file: every record before it may be delivered, every
// call that hands over nothing says why, and the stored progress names the
// last record delivered, never one beyond the damage, also after a restart.
TEST_F(BadInput, DamagedDatabase) {
    struct Case {
        const char *what;
        std::function<void(const std::string &path)> damage;
        const char *reported;  // in every message of a call that hands over nothing
        bool some_delivered;
    };
    const Case cases[] = {
        // A write to a file shorter than its header says fails: the set-up's.
        {"truncated to half",
         [](const std::string &p) { truncate(p.c_str(), static_cast<off_t>(read_file<std::string>(p).size() / 2)); },
         "Failed to find/create sent_id_table", false},
        {"a page of records overwritten",
         [](const std::string &p) {
             long middle_page = static_cast<long>(read_file<std::string>(p).size() / 2 / 1024 * 1024);
             overwrite(p, middle_page, std::string(1024, '\xff'));
         },
         "database disk image is malformed", true},
        {"a row whose key and header are damaged, so that a seek passes it",
         [](const std::string &p) { damage_row_key(p, 102, true); }, "database disk image is malformed", true},
        {"a row whose key is damaged to a lower id", [](const std::string &p) { damage_row_key(p, 102, false); },
         "and ids must ascend", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.path("opcua.db");
        // sent_id_table first, so that it lies before the damage.
        exec_sql(path, std::string(kPageSizeSql) + kStored50 + kOpcuaSchema + records_sql(300, 200));
        c.damage(path);
        std::string damaged = read_file<std::string>(path);
        Sender s(path, {{"opcua_segments", "20"}});
        Ids delivered;
        int empty_calls = 0;
        for (int i = 0; i < 30 && empty_calls < 2; i++) {
            Call call = s.call();
            if (call.blobs.empty()) {
                empty_calls++;
                EXPECT_EQ(call.result, JX_ROUTINE_NOTHING);
                Log said;  // beside a "Repeat" where more wait than a blob takes
                for (const LogLine &line : call.log)
                    if (line.level != JX_LOG_PROGRESS) said.push_back(line);
                ASSERT_EQ(said.size(), 1u);
                EXPECT_EQ(said[0].level, JX_LOG_ERROR);
                EXPECT_NE(said[0].text.find(c.reported), std::string::npos) << said[0].text;
                continue;
            }
            for (int id : ids_of(call.blobs[0])) delivered.push_back(id);
            s.status(0);
        }
        EXPECT_EQ(empty_calls, 2);
        Sender restarted(path, {{"opcua_segments", "20"}});
        Call first = restarted.call();
        EXPECT_TRUE(first.blobs.empty()) << "after a restart";
        EXPECT_EQ(!delivered.empty(), c.some_delivered);
        EXPECT_EQ(delivered, range(51, 50 + static_cast<int>(delivered.size())));
        if (delivered.empty()) {
            EXPECT_EQ(read_file<std::string>(path), damaged);
        } else {
            EXPECT_LT(delivered.back(), 300);
            EXPECT_EQ(query_text(path, "SELECT last_sent_id FROM sent_id_table"), std::to_string(delivered.back()));
        }
    }
}

// The table changed under a running sender. SQLite prepares the data query
// again by itself, and SELECT * then reads the new layout: a layout the
// set-up would refuse is refused at every call, nothing goes out and the
// progress never moves past what was delivered; once the table is mended
// its records are delivered. A change that keeps the layout goes on
// delivering.
TEST_F(BadInput, TableChangedUnderARun) {
    constexpr char kMended[] =
        "ALTER TABLE opcua_data RENAME TO changed;" JX_TEST_OPCUA_SCHEMA
        "INSERT INTO opcua_data(id, time, name, size, data) SELECT id, 0, name, size, data FROM changed;"
        "DROP TABLE changed;";
    struct Case {
        const char *what;
        const char *change;   // after r1..r3 were delivered; r4 and r5 wait
        const char *refused;  // the call's one line; null: delivered as it is
    };
    const Case cases[] = {
        {"made again with name and time swapped",
         "CREATE TABLE swapped(id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT, time INTEGER, size INTEGER, data "
         "BLOB);"
         "INSERT INTO swapped SELECT id, name, time, size, data FROM opcua_data;"
         "DROP TABLE opcua_data; ALTER TABLE swapped RENAME TO opcua_data;",
         "Table 'opcua_data' has no column name at position 2; columns 0, 2 and 4 must be id, name and data\n"},
        {"made again with time and size swapped",
         "CREATE TABLE swapped(id INTEGER PRIMARY KEY AUTOINCREMENT, size INTEGER, name TEXT, time INTEGER, data "
         "BLOB);"
         "INSERT INTO swapped SELECT id, size, name, time, data FROM opcua_data;"
         "DROP TABLE opcua_data; ALTER TABLE swapped RENAME TO opcua_data;",
         "Table 'opcua_data' has its column size at position 1; columns 1 and 3 must be the time and the size\n"},
        {"its time column dropped", "ALTER TABLE opcua_data DROP COLUMN time;",
         "Table 'opcua_data' has 4 columns; at least 5 are needed\n"},
        {"a column added after data", "ALTER TABLE opcua_data ADD COLUMN quality INTEGER;", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.path("opcua.db");
        exec_sql(path, std::string(kOpcuaSchema) + records_sql(3, 4));
        Sender s(path, {{"opcua_segments", "10"}});
        EXPECT_EQ(drain(s), range(1, 3));
        exec_sql(path, std::string(c.change) +
                           "INSERT INTO opcua_data(id, name, size, data) VALUES(4, 'r4', 1, x'04');"
                           "INSERT INTO opcua_data(id, name, size, data) VALUES(5, 'r5', 1, x'05');");
        if (!c.refused) {
            EXPECT_EQ(drain(s), range(4, 5));
            continue;
        }
        // The table's identity moved too: the progress may go back to have
        // the rows at the old ids read again, never forward.
        for (int i = 0; i < 2; i++) {
            Call call = s.call();
            EXPECT_EQ(call.result, JX_ROUTINE_NOTHING);
            EXPECT_TRUE(call.blobs.empty());
            ASSERT_FALSE(call.log.empty());
            EXPECT_EQ(call.log.back(), (LogLine{JX_LOG_ERROR, c.refused}));
        }
        EXPECT_LE(std::stoi(query_text(path, "SELECT last_sent_id FROM sent_id_table")), 3);
        exec_sql(path, kMended);
        std::map<int, nlohmann::ordered_json> got;
        for (int i = 0; i < 10; i++) {
            Call call = s.call();
            if (call.blobs.empty()) break;
            for (const auto &r : records_of(call.blobs[0])) got[id_of(r)] = r;
            s.status(0);
        }
        ASSERT_EQ(got.count(4), 1u);
        ASSERT_EQ(got.count(5), 1u);
        EXPECT_EQ(got[4]["name"], "r4");
        EXPECT_EQ(got[5]["data"], "BQ==");
    }
}

// Columns renamed under a running sender: the rows are those it read, so
// nothing is delivered again. A name the layout needs, renamed away, is
// refused until it is back.
TEST_F(BadInput, ColumnsRenamedUnderARunAreNoReset) {
    struct Case {
        const char *what;
        const char *schema;
        std::vector<const char *> renames;  // each followed by a call, the last one delivering
    };
    const Case cases[] = {
        {"the time renamed", kOpcuaSchema, {"ALTER TABLE opcua_data RENAME COLUMN time TO ts;"}},
        {"the time renamed, plain ids", kPlainIdsSchema, {"ALTER TABLE opcua_data RENAME COLUMN time TO ts;"}},
        {"the name renamed away and back",
         kOpcuaSchema,
         {"ALTER TABLE opcua_data RENAME COLUMN name TO label;",
          "ALTER TABLE opcua_data RENAME COLUMN label TO name;"}},
        {"the name renamed away and back, plain ids",
         kPlainIdsSchema,
         {"ALTER TABLE opcua_data RENAME COLUMN name TO label;",
          "ALTER TABLE opcua_data RENAME COLUMN label TO name;"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.path("opcua.db");
        exec_sql(path, std::string(c.schema) + records_sql(3, 4));
        Sender s(path, {{"opcua_segments", "10"}});
        EXPECT_EQ(drain(s), range(1, 3));
        exec_sql(path, "INSERT INTO opcua_data VALUES(4, 1004, 'r4', 1, x'04'), (5, 1005, 'r5', 1, x'05');");
        for (size_t i = 0; i + 1 < c.renames.size(); i++) {
            exec_sql(path, c.renames[i]);
            Call refused = s.call();
            EXPECT_TRUE(refused.blobs.empty());
            EXPECT_EQ(refused.log, (Log{{JX_LOG_ERROR,
                                         "Table 'opcua_data' has no column name at position 2; columns "
                                         "0, 2 and 4 must be id, name and data\n"}}));
        }
        exec_sql(path, c.renames.back());
        Call next = s.call();
        EXPECT_EQ(next.log, Log{});
        ASSERT_EQ(next.blobs.size(), 1u);
        EXPECT_EQ(ids_of(next.blobs[0]), range(4, 5));
    }
}

// A WAL database truncated to 0 bytes under a running sender: the
// connection's WAL and cache belong to a database that is no longer there.
// The call says so and sets up again on the empty file; the old connection
// closes without writing the old pages into it, which would leave a file
// with pages but no first page, malformed.
TEST_F(BadInput, WalDatabaseTruncatedUnderARun) {
    TempDir dir;
    std::string path = dir.path("opcua.db");
    exec_sql(path, std::string("PRAGMA journal_mode=WAL;") + kOpcuaSchema + records_sql(3, 4));
    {
        Sender s(path, {{"opcua_segments", "10"}});
        EXPECT_EQ(drain(s), range(1, 3));  // progress saved into the WAL
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        Call c = s.call();
        EXPECT_EQ(c.result, JX_ROUTINE_NOTHING);
        ASSERT_FALSE(c.log.empty());
        EXPECT_EQ(c.log[0].level, JX_LOG_ERROR);
        EXPECT_EQ(c.log[0].text,
                  "Database '" + path + "' has been truncated or its header changed; opening it again\n");
    }
    // What set-up made in the empty file, and nothing of the old pages.
    EXPECT_EQ(query_text(path, "PRAGMA quick_check"), "ok");
    EXPECT_EQ(query_text(path, "SELECT count(*) FROM sqlite_master WHERE name = 'opcua_data'"), "0");
}

// Ids that a sender handling 32-bit ids cannot carry: the records before
// them are delivered, delivery stops before them with a message on every
// call, and the stored progress never moves past them or back.
TEST_F(BadInput, RecordIdsOutOfRange) {
    struct Case {
        const char *id;  // SQL value
        const char *shown;
    };
    const Case cases[] = {
        {"2147483647", "2147483647"},
        {"2147483648", "2147483648"},
        {"3000000000", "3000000000"},
        {"4294967301", "4294967301"},  // 2^32 + 5: its low 32 bits read as 5
        {"'abc'", "text"},
        {"'12abc'", "text"},
        {"'11\n<4> forged line'", "text"},
        {"x'3132'", "blob"},
        {"1e10", "10000000000.0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        TempDir dir;
        std::string path = dir.path("opcua.db");
        // A table without an integer primary key takes any value as its id.
        exec_sql(path, std::string("CREATE TABLE opcua_data(id, time INTEGER, name TEXT, size INTEGER, data BLOB);"
                                   "INSERT INTO opcua_data VALUES(10, 1, 'r10', 0, NULL), (11, 1, 'r11', 0, NULL),"
                                   " (") +
                           c.id + ", 1, 'bad', 0, NULL);");
        Sender s(path, {{"opcua_segments", "5"}});
        Call first = s.call();
        ASSERT_EQ(first.blobs.size(), 1u);
        EXPECT_EQ(collection::names_of(first.blobs[0]), (Names{"r10", "r11"}));
        s.status(0);
        const Log stop{{JX_LOG_ERROR, std::string("The record after id 11 cannot be delivered: its id (") + c.shown +
                                          ") is not an integer from 1 to 2147483646\n"}};
        for (int i = 0; i < 2; i++) {
            Call next = s.call();
            EXPECT_EQ(next.result, JX_ROUTINE_NOTHING);
            EXPECT_TRUE(next.blobs.empty());
            EXPECT_EQ(next.log, stop);
            EXPECT_EQ(s.priv().pending_id, 11);
        }
        EXPECT_EQ(query_text(path, "SELECT last_sent_id FROM sent_id_table"), "11");
    }
}

// Within a read ids rise strictly. A repeated id or one that is not an
// integer stops the batch before it with a line naming both ids, also when
// records went out before it, and the progress never passes such a row:
// not inside a batch, not at a batch's boundary.
TEST_F(BadInput, IdsThatDoNotAscend) {
    struct Case {
        const char *what;
        const char *ids;  // the SQL ids of rows r1, r2, ... in order
        const char *segments;
        Names first;           // delivered by the first call
        Names second;          // delivered by the call after it was confirmed
        std::string stop;      // the line of every call that meets the row
        const char *key = "";  // the table's primary key clause, if any
    };
    const std::string repeated =
        "The records after id 10 cannot be delivered: id 11 follows id 11, and ids must ascend\n";
    const std::string real =
        "The record after id 11 cannot be delivered: its id (11.5) is not an integer from 1 to "
        "2147483646\n";
    const Case cases[] = {
        {"a repeated id inside a batch", "10, 11, 11, 12", "5", {"r1"}, {}, repeated},
        {"a repeated id at a batch's boundary", "10, 11, 11, 12", "2", {"r1"}, {}, repeated},
        {"a real inside a batch", "10, 11, 11.5, 12", "5", {"r1", "r2"}, {}, real},
        {"a real at a batch's boundary", "10, 11, 11.5, 12", "2", {"r1", "r2"}, {}, real},
        // A key of more than the id does not keep ids apart.
        {"a repeated id at a batch's boundary, a key of id and name",
         "10, 11, 11, 12",
         "2",
         {"r1"},
         {},
         repeated,
         ", PRIMARY KEY(id, name)"},
        // A key of the id alone keeps ids apart, not their type.
        {"a real at a batch's boundary, a key of the id",
         "10, 11, 11.5, 12",
         "2",
         {"r1", "r2"},
         {},
         real,
         ", PRIMARY KEY(id)"},
        {"a repeated id at a batch's boundary, a key of name",
         "10, 11, 11, 12",
         "2",
         {"r1"},
         {},
         repeated,
         ", PRIMARY KEY(name)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.path("opcua.db");
        // A table without an integer primary key takes any value as its id.
        std::string sql =
            std::string("CREATE TABLE opcua_data(id, time INTEGER, name TEXT, size INTEGER, data BLOB") + c.key + ");";
        std::string ids = c.ids;
        int n = 1;
        for (size_t at = 0; at != std::string::npos; n++) {
            size_t comma = ids.find(',', at);
            std::string id = ids.substr(at, comma == std::string::npos ? comma : comma - at);
            sql += "INSERT INTO opcua_data VALUES(" + id + ", 1, 'r" + std::to_string(n) + "', 0, NULL);";
            at = comma == std::string::npos ? comma : comma + 1;
        }
        exec_sql(path, sql);
        Sender s(path, {{"opcua_segments", c.segments}});
        std::vector<Names> got;
        std::vector<Log> logs;
        for (int i = 0; i < 3; i++) {
            Call call = s.call();
            got.push_back(call.blobs.empty() ? Names{} : collection::names_of(call.blobs[0]));
            Log errors;
            for (const auto &line : call.log)
                if (line.level == JX_LOG_ERROR) errors.push_back(line);
            logs.push_back(errors);
            if (!call.blobs.empty()) s.status(0);
        }
        // The stop comes at the latest on the call after a full batch.
        EXPECT_EQ(got[0], c.first);
        EXPECT_EQ(got[1], c.second);
        EXPECT_EQ(got[2], Names{});
        EXPECT_EQ(logs[1], (Log{{JX_LOG_ERROR, c.stop}}));
        EXPECT_EQ(logs[2], (Log{{JX_LOG_ERROR, c.stop}}));
        if (std::string(c.segments) == "5") {
            EXPECT_EQ(logs[0], (Log{{JX_LOG_ERROR, c.stop}}));
        }
        EXPECT_EQ(query_text(path, "SELECT last_sent_id FROM sent_id_table"), c.first.size() == 1 ? "10" : "11");
    }
}

// A real id that is an integer (11.0 in a column without affinity) is that
// integer, up to the highest id a sender carries.
TEST_F(BadInput, RealIdsThatAreIntegers) {
    TempDir dir;
    std::string path = dir.path("opcua.db");
    exec_sql(
        path,
        "CREATE TABLE opcua_data(id, time INTEGER, name TEXT, size INTEGER, data BLOB);"
        "INSERT INTO opcua_data VALUES(10, 1, 'r1', 0, NULL); INSERT INTO opcua_data VALUES(11.0, 1, 'r2', 0, NULL);"
        "INSERT INTO opcua_data VALUES(2147483646.0, 1, 'r3', 0, NULL);");
    Sender s(path, {{"opcua_segments", "5"}});
    Call c = s.call();
    ASSERT_EQ(c.blobs.size(), 1u);
    EXPECT_EQ(collection::names_of(c.blobs[0]), (Names{"r1", "r2", "r3"}));
    for (const auto &l : c.log) EXPECT_NE(l.level, JX_LOG_ERROR) << l.text;
    s.status(0);
    EXPECT_EQ(query_text(path, "SELECT last_sent_id FROM sent_id_table"), "2147483646");
}

// A read starts above the last delivered id, so rows at NULL, 0 or a
// negative id are never read: set-up says so once, naming the lowest, and
// the records at 1 and 2 go out.
TEST_F(BadInput, IdsBelowOne) {
    struct Case {
        const char *schema;
        const char *id;
    };
    const Case cases[] = {
        {"id", "NULL"},
        {"id", "0"},
        {"id", "-5"},
        {"id", "-0.5"},
        {"id INTEGER PRIMARY KEY", "0"},
        {"id INTEGER PRIMARY KEY", "-5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.schema) + " " + c.id);
        TempDir dir;
        std::string path = dir.path("opcua.db");
        exec_sql(path, std::string("CREATE TABLE opcua_data(") + c.schema +
                           ", time INTEGER, name TEXT, size INTEGER, data BLOB);"
                           "INSERT INTO opcua_data VALUES(" +
                           c.id +
                           ", 1, 'r0', 0, NULL);INSERT INTO opcua_data VALUES(1, 1, 'r1', 0, NULL);"
                           "INSERT INTO opcua_data VALUES(2, 1, 'r2', 0, NULL);");
        Sender s(path, {{"opcua_segments", "5"}});
        Call first = s.call();
        ASSERT_EQ(first.blobs.size(), 1u);
        EXPECT_EQ(collection::names_of(first.blobs[0]), (Names{"r1", "r2"}));
        const std::string line = std::string("Table 'opcua_data' holds records whose id (") + c.id +
                                 ", the lowest) is not an integer from 1 to 2147483646; they are never delivered\n";
        EXPECT_EQ(std::count(first.log.begin(), first.log.end(), LogLine{JX_LOG_ERROR, line}), 1);
        s.status(0);
        Log later = s.call().log;
        EXPECT_EQ(std::count(later.begin(), later.end(), LogLine{JX_LOG_ERROR, line}), 0);  // once a set-up
    }
    // Ids from 1 on: nothing said.
    TempDir dir;
    std::string path = dir.path("opcua.db");
    exec_sql(path,
             std::string(kOpcuaSchema) + "INSERT INTO opcua_data(time, name, size, data) VALUES(1, 'r1', 0, NULL);");
    Sender s(path);
    for (const auto &l : s.call().log) EXPECT_NE(l.level, JX_LOG_ERROR) << l.text;
}

// Sender ids reach SQL only as quoted literals or bound values: each lands
// whole in its own row, next to another sender's that stays as it was.
TEST_F(BadInput, SenderIds) {
    const std::string ids[] = {
        "it's",        "x'); DROP TABLE opcua_data; --", "\"quoted\"", "%", "_", "", std::string(300, 's'),
        "line\nbreak", "\xc3\xbc\xc3\xb1\xc3\xaf",
    };
    for (const std::string &id : ids) {
        SCOPED_TRACE(id);
        Template db(records_sql(3, 8) + kStored50 + "UPDATE sent_id_table SET sender_id = 'other';");
        std::string path = db.fresh_copy();
        {
            Sender s(path, {{"opcua_segments", "2"}}, id);
            EXPECT_EQ(drain(s), range(1, 3));
        }
        // The exported helpers find the row the plugin made.
        sqlite3 *conn = jx_open_db(path.c_str(), SQLITE_OPEN_READWRITE);
        ASSERT_NE(conn, nullptr);
        int64_t last = -1;
        EXPECT_EQ(jx_get_sent_id_table(conn, id.c_str(), &last), 0);
        EXPECT_EQ(last, 3);
        EXPECT_EQ(jx_init_sent_id_table(conn, id.c_str()), 0);
        EXPECT_EQ(jx_update_sent_id_table(conn, id.c_str(), 2), 0);
        sqlite3_close(conn);
        {
            Sender again(path, {{"opcua_segments", "2"}}, id);
            EXPECT_EQ(drain(again), (Ids{3}));
        }
        char *rows = sqlite3_mprintf("SELECT group_concat(last_sent_id, ',') FROM sent_id_table WHERE sender_id = %Q",
                                     id.c_str());
        EXPECT_EQ(query_text(path, rows), "3");
        sqlite3_free(rows);
        EXPECT_EQ(query_text(path, "SELECT last_sent_id FROM sent_id_table WHERE sender_id = 'other'"), "50");
        EXPECT_EQ(query_text(path, "SELECT COUNT(*) FROM sent_id_table"), "2");
        EXPECT_EQ(query_text(path, "SELECT COUNT(*) FROM opcua_data"), "3");
    }
}

// Filter patterns are bound, never pasted into the query: quotes and SQL in
// them are plain characters, % and _ are LIKE's wildcards (ASCII case
// ignored), nothing else is special.
TEST_F(BadInput, FilterPatterns) {
    static const std::string kManyPercents(300, '%');
    // Past SQLite's limit on the length of a LIKE pattern.
    static const std::string kTooLong(50001, '_');
    struct Case {
        const char *patterns;  // comma-separated
        bool invert;
        Names expected;
        Log log = {};
    };
    const Case cases[] = {
        {"it's", false, {"it's"}},
        {"%'%", false, {"it's", "'; DROP TABLE opcua_data; --"}},
        {"%'%", true, {"temp1", "100%", "a_b", "axb", "TEMP2"}},
        {"a_b", false, {"a_b", "axb"}},
        {"temp%", false, {"temp1", "TEMP2"}},
        {"'; DROP TABLE opcua_data; --", false, {"'; DROP TABLE opcua_data; --"}},
        {"x') OR 1=1 --", false, {}},
        {"%", false, {"temp1", "it's", "100%", "a_b", "axb", "'; DROP TABLE opcua_data; --", "TEMP2"}},
        {"%", true, {}},
        {"", false, {}},
        {"100%", false, {"100%"}},
        {kManyPercents.c_str(),
         false,
         {"temp1", "it's", "100%", "a_b", "axb", "'; DROP TABLE opcua_data; --", "TEMP2"}},
        {kTooLong.c_str(), false, {}, {{JX_LOG_ERROR, "Failed to count records: LIKE or GLOB pattern too complex\n"}}},
    };
    Template db(
        "INSERT INTO opcua_data(time, name, size, data) VALUES"
        "(1, 'temp1', 0, NULL), (2, 'it''s', 0, NULL), (3, '100%', 0, NULL), (4, 'a_b', 0, NULL),"
        " (5, 'axb', 0, NULL), (6, '''; DROP TABLE opcua_data; --', 0, NULL), (7, 'TEMP2', 0, NULL),"
        " (8, NULL, 0, NULL);");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.patterns).substr(0, 40) + (c.invert ? " inverted" : ""));
        std::string path = db.fresh_copy();
        Options options{{"opcua_segments", "100"}, {"opcua_filter", "name"}, {"opcua_filter_name", c.patterns}};
        if (c.invert) options.push_back({"opcua_filter_invert", "1"});
        Sender s(path, options);
        Call call = s.call();
        EXPECT_EQ(call.log, c.log);
        Names got = call.blobs.empty() ? Names{} : collection::names_of(call.blobs[0]);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(call.result, c.expected.empty() ? JX_ROUTINE_NOTHING : JX_ROUTINE_DONE);
        EXPECT_EQ(query_text(path, "SELECT COUNT(*) FROM opcua_data"), "8");
        EXPECT_EQ(query_text(path, "SELECT COUNT(*) FROM sent_id_table"), "1");
    }
}

// A cache file of 0 to 20 bytes met with another database's id: a whole
// record is reset in place, anything after it kept; a shorter file is
// reported and left as it is, never repaired.
TEST_F(BadInput, CacheFilesOfAnotherDatabase) {
    TempDir dir;
    std::string pattern;
    for (char i = 1; i <= 20; i++) pattern.push_back(i);
    for (size_t size = 0; size <= pattern.size(); size++) {
        SCOPED_TRACE(size);
        std::string path = dir.path("cache-" + std::to_string(size));
        std::string content = pattern.substr(0, size);
        write_file(path, content);
        jx::host::log_clear();
        EXPECT_EQ(jx_init_id_cache(path.c_str(), 0xABCDEF), size >= 16 ? 0 : 1);
        Log log = jx::host::log_take();
        if (size >= 16) {
            EXPECT_EQ(log,
                      (Log{{JX_LOG_NOTICE, "Database file has been modified. Fixing cache file '" + path + "'\n"}}));
            std::string record("\0\0\0\0\0\xab\xcd\xef\0\0\0\0\0\0\0\0", 16);
            EXPECT_EQ(read_file<std::string>(path), record + content.substr(16));
            uint64_t db_id = 0;
            int64_t last = -1;
            EXPECT_EQ(jx_read_id_cache(path.c_str(), &db_id, &last), 0);
            EXPECT_EQ(db_id, 0xABCDEFu);
            EXPECT_EQ(last, 0);
        } else {
            EXPECT_EQ(log, (Log{{JX_LOG_ERROR, "Failed to read last sent id from file\n"},
                                {JX_LOG_ERROR, "Failed to read last sent id from file '" + path + "'\n"}}));
            EXPECT_EQ(read_file<std::string>(path), content);
        }
    }
}

}  // namespace
}  // namespace jx::test::reliability
