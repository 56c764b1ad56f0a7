// A sender with a name filter: it looks at each row once, yet delivers what
// it always did, and never passes over a row written while it reads.
#include "collection_fixture.h"
#include "filter_window.h"

namespace jx::test::collection {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// Appends records with the given names, in order.
void add_named(const std::string &db_path, const Names &names) {
    std::string sql = "BEGIN;";
    for (const std::string &name : names)
        sql += "INSERT INTO opcua_data(time, name, size, data) VALUES(1, '" + name + "', 1, x'01');";
    exec_sql(db_path, sql + "COMMIT;");
}

Names repeated(const std::string &name, int count) { return Names(static_cast<size_t>(count), name); }

// What SQLite ran on the connection since the last call, in virtual machine
// steps: a cost that is counted, never timed.
long vm_steps(sqlite3 *db) {
    long steps = 0;
    for (sqlite3_stmt *stmt = sqlite3_next_stmt(db, nullptr); stmt; stmt = sqlite3_next_stmt(db, stmt))
        steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    return steps;
}

const Options kTemps = {{"opcua_filter", "name"}, {"opcua_filter_name", "temp%"}, {"opcua_segments", "10"}};

// After the first call, what a poll costs depends on the rows written since
// the last one, not on how many rows lie behind: the same polls cost the
// same on a short table and on a long one.
TEST(FilteredScan, PollsCostWhatTheNewRowsCost) {
    struct Poll {
        int others_before;  // rows for other value groups, then
        int temps;          // rows for this sender
        int others_after;
        Names expected;
    };
    const Poll polls[] = {
        {0, 0, 0, {}},         // nothing new
        {0, 0, 0, {}},         // still nothing
        {40, 0, 0, {}},        // rows of other groups only
        {0, 0, 0, {}},         // nothing new after them
        {40, 1, 0, {"temp"}},  // one for the sender behind others
        {0, 1, 40, {"temp"}},  // one before others
        {0, 0, 0, {}},         // nothing new
    };
    std::vector<long> costs[2];
    const int sizes[] = {300, 3000};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(sizes[i]);
        Database db;
        add_named(db.path(), {"temp"});
        add_named(db.path(), repeated("other", sizes[i]));
        Sender s(db.path(), kTemps);
        Call first = s.call();
        ASSERT_EQ(first.blobs.size(), 1u);
        s.status(0);
        for (const Poll &p : polls) {
            add_named(db.path(), repeated("other", p.others_before));
            add_named(db.path(), repeated("temp", p.temps));
            add_named(db.path(), repeated("other", p.others_after));
            vm_steps(s.priv().db);
            Call c = s.call();
            costs[i].push_back(vm_steps(s.priv().db));
            EXPECT_EQ(c.blobs.empty() ? Names{} : names_of(c.blobs[0]), p.expected);
            EXPECT_EQ(c.result, p.expected.empty() ? JX_ROUTINE_NOTHING : JX_ROUTINE_DONE);
            if (!c.blobs.empty()) s.status(0);
        }
    }
    EXPECT_EQ(costs[0], costs[1]);
}

// Polls, appended rows, a failed delivery and a restart: the records, the
// results, the lines and the stored progress of a filtered sender, plain or
// inverted, call by call.
TEST(FilteredScan, DeliversTheMatchesAcrossPollsRetriesAndRestarts) {
    const Options filters[] = {
        {{"opcua_filter", "name"}, {"opcua_filter_name", "temp%"}, {"opcua_segments", "2"}},
        {{"opcua_filter", "name"}, {"opcua_filter_name", "x"}, {"opcua_filter_invert", "1"}, {"opcua_segments", "2"}},
    };
    for (const Options &options : filters) {
        SCOPED_TRACE(options[1].second);
        Database db;
        add_named(db.path(), {"temp1", "x", "temp2", "x", "temp3", "x", "x"});
        auto sender = std::make_unique<Sender>(db.path(), options);
        Sender *s = sender.get();

        Call c = s->call();
        EXPECT_EQ(c.result, JX_ROUTINE_MORE);
        EXPECT_EQ(c.log, (Log{{JX_LOG_PROGRESS, "Repeat\n"}}));
        EXPECT_EQ(names_of(c.blobs.at(0)), (Names{"temp1", "temp2"}));
        s->status(0);
        EXPECT_EQ(db.last_sent_id("sender-1"), "3");
        c = s->call();
        EXPECT_EQ(c.result, JX_ROUTINE_DONE);
        EXPECT_EQ(names_of(c.blobs.at(0)), (Names{"temp3"}));
        s->status(0);
        EXPECT_EQ(db.last_sent_id("sender-1"), "5");
        EXPECT_EQ(s->call().result, JX_ROUTINE_NOTHING);

        // Rows 8 to 10; the delivery of temp4 fails once.
        add_named(db.path(), {"x", "temp4", "x"});
        c = s->call();
        EXPECT_EQ(names_of(c.blobs.at(0)), (Names{"temp4"}));
        s->status(1);
        EXPECT_EQ(db.last_sent_id("sender-1"), "5");
        c = s->call();
        EXPECT_EQ(names_of(c.blobs.at(0)), (Names{"temp4"}));
        s->status(0);
        EXPECT_EQ(db.last_sent_id("sender-1"), "9");
        add_named(db.path(), {"x"});
        EXPECT_EQ(s->call().result, JX_ROUTINE_NOTHING);

        // A restart reads from the stored id once more.
        sender = std::make_unique<Sender>(db.path(), options);
        s = sender.get();
        c = s->call();
        EXPECT_EQ(c.result, JX_ROUTINE_NOTHING);
        EXPECT_EQ(c.log, Log{});
        add_named(db.path(), {"temp5", "temp6", "temp7"});
        c = s->call();
        EXPECT_EQ(c.result, JX_ROUTINE_MORE);
        EXPECT_EQ(names_of(c.blobs.at(0)), (Names{"temp5", "temp6"}));
        s->status(0);
        EXPECT_EQ(db.last_sent_id("sender-1"), "13");
    }
}

// The writing service commits while the sender reads (WAL lets it): rows
// committed after the read began are not in what it read, and must not be
// in what it skips either.
TEST(FilteredScan, RowsCommittedDuringAReadAreNotPassedOver) {
    Database db("PRAGMA journal_mode=WAL;");
    add_named(db.path(), {"temp1", "x", "x"});
    Sender s(db.path(), kTemps);
    ASSERT_EQ(names_of(s.call().blobs.at(0)), (Names{"temp1"}));
    s.status(0);
    add_named(db.path(), {"temp2", "x"});

    // The writer commits when the data query hands over its first row.
    struct Writer {
        std::string path;
        int commits = 0;
    } writer{db.path()};
    auto on_row = [](unsigned, void *ctx, void *stmt, void *) -> int {
        auto *w = static_cast<Writer *>(ctx);
        const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(stmt));
        if (w->commits == 0 && std::string(sql).rfind("SELECT *", 0) == 0) {
            add_named(w->path, {"x", "temp3", "x"});
            w->commits++;
        }
        return 0;
    };
    ASSERT_EQ(sqlite3_trace_v2(s.priv().db, SQLITE_TRACE_ROW, on_row, &writer), SQLITE_OK);
    Call c = s.call();
    ASSERT_EQ(writer.commits, 1);
    EXPECT_EQ(names_of(c.blobs.at(0)), (Names{"temp2"}));
    s.status(0);
    sqlite3_trace_v2(s.priv().db, 0, nullptr, nullptr);

    c = s.call();
    ASSERT_EQ(c.blobs.size(), 1u) << "a row committed during the read was passed over";
    EXPECT_EQ(names_of(c.blobs[0]), (Names{"temp3"}));
    s.status(0);
    EXPECT_EQ(db.last_sent_id("sender-1"), "7");
    EXPECT_EQ(s.call().result, JX_ROUTINE_NOTHING);
}

// A row among the ids a filtered sender skipped, renamed for it in the
// transaction that brings more rows than a window: the window pass stores
// progress only past ids examined since that commit, so the row comes, in
// this run and after a restart.
TEST(FilteredScan, ARowRenamedBeforeABurstComes) {
    const Options rare = {{"opcua_filter", "name"}, {"opcua_filter_name", "rare%"}, {"opcua_segments", "10"}};
    const std::string burst =
        "BEGIN; UPDATE opcua_data SET name = 'rare-late' WHERE id = 1501;"
        "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " +
        std::to_string(kWindowRows + 10000) +
        ") INSERT INTO opcua_data(time, name, size, data) SELECT n, 'other', 1, x'01' FROM c; COMMIT;";
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restarted after the first call" : "one run");
        Database db;
        add_named(db.path(), {"rare"});
        add_named(db.path(), repeated("other", 2000));
        auto sender = std::make_unique<Sender>(db.path(), rare);
        ASSERT_EQ(names_of(sender->call().blobs.at(0)), Names{"rare"});
        sender->status(0);
        ASSERT_EQ(sender->call().result, JX_ROUTINE_NOTHING);  // caught up over the rest

        exec_sql(db.path(), burst);
        Names got;
        for (int i = 0; i < 10; i++) {
            if (i == 1 && restart) sender = std::make_unique<Sender>(db.path(), rare);
            Call c = sender->call();
            bool passed = !c.log.empty() && c.log.back().text.rfind("Ids ", 0) == 0;
            if (c.blobs.empty() && !passed) break;  // read to the newest row
            if (c.blobs.empty()) continue;
            for (const std::string &n : names_of(c.blobs[0])) got.push_back(n);
            sender->status(0);
        }
        EXPECT_EQ(got, Names{"rare-late"});
        EXPECT_GE(std::stoi(db.last_sent_id("sender-1")), 1501);
    }
}

// Names of every SQL type pass the filter as SQLite's LIKE tests them (on
// their text), and a name met again gets the answer it got the first time.
TEST(FilteredScan, NamesOfEveryTypeMatchAsLikeTestsThem) {
    const std::string values =
        "('temp1'), (12), (x'74656d7032'), (1.5), (''), ('other'), ('te'), (NULL), (x'74656d70003132'), (-3)";
    const std::vector<std::vector<std::string>> pattern_lists = {{"temp%"}, {"1%", "te"}, {"%"}, {"t%2"}, {"_"}};
    for (const auto &patterns : pattern_lists) {
        for (bool invert : {false, true}) {
            std::string list, test;
            for (const std::string &p : patterns) {
                list += (list.empty() ? "" : ",") + p;
                test += std::string(test.empty() ? ""
                                    : invert     ? " AND "
                                                 : " OR ") +
                        "name" + (invert ? " NOT" : "") + " LIKE '" + p + "'";
            }
            SCOPED_TRACE(list + (invert ? " inverted" : ""));
            Database db("WITH v(name) AS (VALUES " + values + ") INSERT INTO opcua_data(time, name, size, data) " +
                        "SELECT 1, name, 1, x'01' FROM v; INSERT INTO opcua_data(time, name, size, data) " +
                        "SELECT time, name, size, data FROM opcua_data ORDER BY id;");
            Names expected;
            for (const std::string &row :
                 Db("", db.path()).rows("SELECT name FROM opcua_data WHERE " + test + " ORDER BY id"))
                expected.push_back(row);
            Options options = {{"opcua_filter", "name"}, {"opcua_filter_name", list}, {"opcua_segments", "100"}};
            if (invert) options.push_back({"opcua_filter_invert", "1"});
            Sender s(db.path(), options);
            Call c = s.call();
            EXPECT_EQ(c.blobs.empty() ? Names{} : names_of(c.blobs[0]), expected);
        }
    }
}

}  // namespace
}  // namespace jx::test::collection
