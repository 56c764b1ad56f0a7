// What one call reads: a filtered sender's catch-up in windows of bounded
// size, table mode's answer from a count that reads no data, and big
// records read no further than the blob takes.
#include <algorithm>
#include <cstdio>

#include "collection_fixture.h"
#include "filter_window.h"

namespace jx::test::collection {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// SQL that appends `count` rows named `name`.
std::string many(int count, const std::string &name, int data_bytes = 0) {
    return "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < " + std::to_string(count) +
           ") INSERT INTO opcua_data(time, name, size, data) SELECT n, '" + name + "', " + std::to_string(data_bytes) +
           ", " + (data_bytes ? "zeroblob(" + std::to_string(data_bytes) + ")" : "NULL") + " FROM c;";
}

long vm_steps(sqlite3 *db) {
    long steps = 0;
    for (sqlite3_stmt *stmt = sqlite3_next_stmt(db, nullptr); stmt; stmt = sqlite3_next_stmt(db, stmt))
        steps += sqlite3_stmt_status(stmt, SQLITE_STMTSTATUS_VM_STEP, 1);
    return steps;
}

// Rows the data query (the one that reads every column) produced.
struct DataRows {
    int rows = 0;
    void watch(sqlite3 *db) {
        auto on_row = [](unsigned, void *ctx, void *stmt, void *) -> int {
            const char *sql = sqlite3_sql(static_cast<sqlite3_stmt *>(stmt));
            if (sql && std::string(sql).rfind("SELECT *", 0) == 0) static_cast<DataRows *>(ctx)->rows++;
            return 0;
        };
        sqlite3_trace_v2(db, SQLITE_TRACE_ROW, on_row, this);
    }
};

bool has_line(const Log &log, const std::string &start) {
    return std::any_of(log.begin(), log.end(), [&](const auto &l) { return l.text.rfind(start, 0) == 0; });
}

// A filtered sender far behind: no call examines more than a window, a
// window without its records moves its stored progress right past what it
// examined, a restart goes on from there, and the longest call costs the
// same on any backlog.
TEST(ReadBounds, FilteredCatchUpGoesInWindows) {
    const Options temps = {{"opcua_filter", "name"}, {"opcua_filter_name", "temp%"}, {"opcua_segments", "10"}};
    const int backlogs[] = {2 * kWindowRows + 5, 4 * kWindowRows + 5};
    long longest[2] = {0, 0};
    for (int b = 0; b < 2; b++) {
        SCOPED_TRACE(backlogs[b]);
        Database db(many(backlogs[b], "other") + many(1, "temp"));
        auto sender = std::make_unique<Sender>(db.path(), temps);
        int passed = 0;
        long stored = 0;
        Names got;
        for (int i = 0; i < 20 && got.empty(); i++) {
            if (i == 1) sender = std::make_unique<Sender>(db.path(), temps);  // a restart between windows
            if (sender->priv().db) vm_steps(sender->priv().db);
            Call c = sender->call();
            longest[b] = std::max(longest[b], vm_steps(sender->priv().db));
            if (has_line(c.log, "Ids ")) {
                passed++;
                EXPECT_EQ(c.result, JX_ROUTINE_NOTHING);
                long from = 0, to = 0;
                ASSERT_EQ(std::sscanf(c.log.back().text.c_str(), "Ids %ld to %ld", &from, &to), 2);
                EXPECT_EQ(from, stored + 1);
                EXPECT_LE(to - from + 1, kWindowRows);
                EXPECT_GT(to - from + 1, kWindowRows / 2);
                EXPECT_EQ(db.last_sent_id("sender-1"), std::to_string(to));
                stored = to;
            }
            if (!c.blobs.empty()) {
                got = names_of(c.blobs[0]);
                sender->status(0);
            }
        }
        EXPECT_EQ(got, Names{"temp"});
        EXPECT_GE(passed, backlogs[b] / kWindowRows);
        EXPECT_LE(passed, backlogs[b] / kWindowRows + 1);
        EXPECT_EQ(db.last_sent_id("sender-1"), std::to_string(backlogs[b] + 1));
        EXPECT_EQ(sender->call().result, JX_ROUTINE_NOTHING);
    }
    EXPECT_EQ(longest[0], longest[1]);
}

// Table mode answers 2 while more than opcua_segments records wait, as the
// count says, through failed deliveries and rows written between calls;
// and after the first call the cost of a call does not grow with
// opcua_segments.
TEST(ReadBounds, TableModeAnswersOnTheCountAtAnySegments) {
    struct Case {
        const char *segments;
        const char *filter;  // empty: none
        int records;
    };
    const Case cases[] = {{"1", "", 40}, {"5", "", 40}, {"16", "", 600}, {"512", "", 600}, {"512", "r%", 600}};
    std::vector<long> steady[2];
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.segments) + " " + c.filter);
        Database db;
        db.add(c.records);
        Options options = {{"opcua_object", "1"}, {"opcua_segments", c.segments}};
        if (*c.filter) {
            options.push_back({"opcua_filter", "name"});
            options.push_back({"opcua_filter_name", c.filter});
        }
        Sender s(db.path(), options);
        int segments = std::stoi(c.segments);
        int waiting = c.records;
        int delivered = 0;
        for (int call = 0; waiting > 0; call++) {
            if (call == 30) {
                db.add(50);  // written while the sender drains
                waiting += 50;
            }
            if (s.priv().db) vm_steps(s.priv().db);
            Call got = s.call();
            long cost = vm_steps(s.priv().db);
            ASSERT_EQ(got.blobs.size(), 1u) << "call " << call;
            EXPECT_EQ(got.result, waiting > segments ? JX_ROUTINE_MORE : JX_ROUTINE_DONE) << "call " << call;
            EXPECT_EQ(names_of(got.blobs[0]), Names{"r" + std::to_string(delivered + 1)});
            bool fail = call % 7 == 3;
            s.status(fail ? 1 : 0);
            if (!fail) {
                waiting--;
                delivered++;
            }
            // While more than 512 wait, a call costs the same at 16 as at 512,
            // but for the one after the writer's commit, which counts again.
            if (segments >= 16 && call > 0 && call != 30 && waiting > 513 && *c.filter == 0)
                steady[segments == 512].push_back(cost);
        }
        EXPECT_EQ(s.call().result, JX_ROUTINE_NOTHING);
    }
    EXPECT_EQ(steady[0], steady[1]);
}

// Table mode on a table with a counter: rows the writer deletes between
// two calls, and others it adds, change what waits, and the answer follows.
TEST(ReadBounds, TableModeAnswerFollowsRowsDeletedBetweenCalls) {
    Database db;
    db.add(5);
    Sender s(db.path(), {{"opcua_object", "1"}, {"opcua_segments", "3"}});
    Call first = s.call();
    EXPECT_EQ(first.result, JX_ROUTINE_MORE);  // 5 wait
    s.status(0);
    exec_sql(db.path(), "DELETE FROM opcua_data WHERE id > 2;");
    db.add(1);
    Call next = s.call();
    EXPECT_EQ(names_of(next.blobs.at(0)), Names{"r2"});
    EXPECT_EQ(next.result, JX_ROUTINE_DONE);  // r2 and r6 wait
    EXPECT_EQ(next.log, Log{});
}

// Records of 1 MB: a call reads the data of no row it does not hand over,
// at any opcua_segments, and delivers every record once.
TEST(ReadBounds, BigRecordsAreReadNoFurtherThanTheBlobTakes) {
    const char *const segments[] = {"1", "512"};
    for (const char *seg : segments) {
        SCOPED_TRACE(seg);
        Database db(many(40, "big", 1 << 20));
        Sender s(db.path(), {{"opcua_segments", seg}});
        DataRows rows;
        int delivered = 0;
        for (int i = 0; i < 60 && delivered < 40; i++) {
            bool watched = s.priv().db != nullptr;  // from the second call on
            if (watched) rows.watch(s.priv().db);
            rows.rows = 0;
            Call c = s.call();
            ASSERT_EQ(c.blobs.size(), 1u);
            int n = static_cast<int>(names_of(c.blobs[0]).size());
            if (watched) EXPECT_EQ(rows.rows, n);
            EXPECT_EQ(c.result, delivered + n < 40 ? JX_ROUTINE_MORE : JX_ROUTINE_DONE);
            delivered += n;
            s.status(0);
        }
        EXPECT_EQ(delivered, 40);
        EXPECT_EQ(db.last_sent_id("sender-1"), "40");
    }
}

// Ids near the most a sender can carry: one notice per instance says how
// many are left.
TEST(ReadBounds, IdsNearTheirEndAreNoticedOncePerInstance) {
    Database db("INSERT INTO opcua_data VALUES(2000000005, 1, 'r', 0, NULL);");
    const Log notices_of[] = {
        {{JX_LOG_NOTICE,
          "Table 'opcua_data' has reached id 2000000005: 147483641 ids are left before ids pass "
          "2147483646, the highest a sender can carry\n"}},
        {{JX_LOG_NOTICE,
          "Table 'opcua_data' has reached id 2000000006: 147483640 ids are left before ids pass "
          "2147483646, the highest a sender can carry\n"}},
    };
    for (int instance = 0; instance < 2; instance++) {
        const Log &notice = notices_of[instance];
        Sender s(db.path(), {{"opcua_segments", "10"}}, "sender-" + std::to_string(instance));
        Call first = s.call();
        Log notices;
        for (const auto &line : first.log)
            if (line.level == JX_LOG_NOTICE) notices.push_back(line);
        EXPECT_EQ(notices, notice);
        s.status(0);
        db.add(1);
        Call second = s.call();
        for (const auto &line : second.log) EXPECT_NE(line.level, JX_LOG_NOTICE) << line.text;
    }
}

}  // namespace
}  // namespace jx::test::collection
