// Rows that come at ids a sender read before: ids handed out again after the
// newest rows were deleted, a table dropped and made again, a row whose name
// is set after its insert or written below the newest id. While an instance
// runs, none of them is passed over, filtered or not.
#include <set>

#include "collection_fixture.h"

namespace jx::test::collection {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

// SQL that appends rows of the given names, stamped `time`.
std::string rows(const Names &names, int time = 7) {
    std::string sql;
    for (const std::string &name : names)
        sql += "INSERT INTO opcua_data(time, name, size, data) VALUES(" + std::to_string(time) + ", '" + name +
               "', 0, NULL);";
    return sql;
}

// Calls and confirms until a call hands over nothing; the names delivered.
std::multiset<std::string> drain(Sender &s) {
    std::multiset<std::string> got;
    for (int i = 0; i < 50; i++) {
        Call c = s.call();
        if (c.blobs.empty()) return got;
        for (const std::string &n : names_of(c.blobs[0])) got.insert(n);
        s.status(0);
    }
    ADD_FAILURE() << "the sender never ran out of records";
    return got;
}

const Options kMatch = {{"opcua_filter", "name"}, {"opcua_filter_name", "match%"}, {"opcua_segments", "10"}};
const Options kAll = {{"opcua_segments", "10"}};

TEST(IdReuse, RowsAtIdsReadBeforeAreDelivered) {
    struct Case {
        const char *what;
        const char *schema;
        std::string first;  // the rows before the first drain
        Options options;
        std::vector<std::string> changes;  // each followed by a drain
        Names expected;                    // delivered after the first drain, each at least once
    };
    const Names others = {"other", "other", "other"};
    const std::string twenty = [] {
        Names n(20, "other");
        n[1] = "match-a";
        n[6] = "match-b";
        n[14] = "match-c";
        return rows(n, 8);  // written later than the first table
    }();
    const std::string eight = rows({"other", "other", "other", "other", "match-old", "other", "other", "other"});
    const Case cases[] = {
        {"the newest row deleted and its id handed out again",
         kPlainIdsSchema,
         rows(others),
         kMatch,
         {"DELETE FROM opcua_data WHERE id = 3;" + rows({"match1"})},
         {"match1"}},
        {"a name set in a second transaction",
         kOpcuaSchema,
         rows(others),
         kMatch,
         {rows({"pending"}), "UPDATE opcua_data SET name = 'match1' WHERE name = 'pending';"},
         {"match1"}},
        {"a name changed in place",
         kOpcuaSchema,
         rows(others),
         kMatch,
         {"UPDATE opcua_data SET name = 'match1' WHERE id = 2;"},
         {"match1"}},
        {"a row written below the newest id",
         kPlainIdsSchema,
         rows(others) + "DELETE FROM opcua_data WHERE id = 2;",
         kMatch,
         {"INSERT INTO opcua_data VALUES(2, 7, 'match1', 0, NULL);"},
         {"match1"}},
        {"dropped and made again above the progress, AUTOINCREMENT",
         kOpcuaSchema,
         eight,
         kMatch,
         {std::string("DROP TABLE opcua_data;") + kOpcuaSchema + twenty},
         {"match-a", "match-b", "match-c"}},
        {"dropped and made again above the progress, plain ids",
         kPlainIdsSchema,
         eight,
         kMatch,
         {std::string("DROP TABLE opcua_data;") + kPlainIdsSchema + twenty},
         {"match-a", "match-b", "match-c"}},
        {"the five newest deleted and ten written",
         kPlainIdsSchema,
         rows({"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}),
         kAll,
         {"DELETE FROM opcua_data WHERE id > 5;" + rows({"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10"})},
         {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10"}},
        {"the five newest deleted, a drain, then ten written",
         kPlainIdsSchema,
         rows({"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10"}),
         kAll,
         {"DELETE FROM opcua_data WHERE id > 5;", rows({"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10"})},
         {"n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n10"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Database db(std::string("DROP TABLE opcua_data;") + c.schema + c.first);
        Sender s(db.path(), c.options);
        drain(s);
        std::multiset<std::string> got;
        for (const std::string &change : c.changes) {
            exec_sql(db.path(), change);
            for (const std::string &n : drain(s)) got.insert(n);
        }
        for (const std::string &name : c.expected) EXPECT_EQ(got.count(name), 1u) << name;
    }
}

// A name set on a row deep in the ids a filtered sender skipped: each poll
// after a commit looks at a few more of them, so it comes within a bounded
// number of polls, whatever else is written meanwhile.
TEST(IdReuse, ARowRenamedDeepInTheSkippedIdsComes) {
    Names many(1000, "other");
    Database db("BEGIN;" + rows(many) + "COMMIT;");
    Sender s(db.path(), kMatch);
    EXPECT_EQ(s.call().result, JX_ROUTINE_NOTHING);
    exec_sql(db.path(), "UPDATE opcua_data SET name = 'match-deep' WHERE id = 100;");
    Names got;
    int polls = 0;
    for (; polls < 1000 / 64 + 3 && got.empty(); polls++) {
        Call c = s.call();
        if (!c.blobs.empty()) {
            got = names_of(c.blobs[0]);
            s.status(0);
        }
        exec_sql(db.path(), rows({"other"}));  // a writer that goes on
    }
    EXPECT_EQ(got, Names{"match-deep"});
    EXPECT_EQ(db.last_sent_id("sender-1"), "100");
}

// Where the table has an AUTOINCREMENT counter no id comes twice: a reset is
// that counter below the last delivered id. Without one, the newest id below
// it is, unless rows below it stayed as they were.
TEST(IdReuse, ResetRuleWithAndWithoutACounter) {
    struct Case {
        const char *what;
        const char *schema;
        const char *change;
        bool reset;
        Names next;  // delivered after the change and two more rows
    };
    const Case cases[] = {
        {"AUTOINCREMENT, the newest delivered rows deleted",
         kOpcuaSchema,
         "DELETE FROM opcua_data WHERE id > 3;",
         false,
         {"r6", "r7"}},
        {"AUTOINCREMENT, emptied", kOpcuaSchema, "DELETE FROM opcua_data;", false, {"r6", "r7"}},
        {"AUTOINCREMENT, its counter set below the progress",
         kOpcuaSchema,
         "DELETE FROM opcua_data WHERE id > 3; UPDATE sqlite_sequence SET seq = 3 WHERE name = 'opcua_data';",
         true,
         {"r1", "r2", "r3", "r6", "r7"}},
        // The row at 2 stayed: progress goes back to it, the ids after it
        // handed out again.
        {"plain ids, the newest delivered rows deleted",
         kPlainIdsSchema,
         "DELETE FROM opcua_data WHERE id > 3;",
         false,
         {"r3", "r6", "r7"}},
        {"plain ids, emptied", kPlainIdsSchema, "DELETE FROM opcua_data;", true, {"r6", "r7"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Database db(std::string("DROP TABLE opcua_data;") + c.schema);
        db.add(5);
        Sender s(db.path(), kAll);
        ASSERT_EQ(names_of(s.call().blobs.at(0)), (Names{"r1", "r2", "r3", "r4", "r5"}));
        s.status(0);
        exec_sql(db.path(), c.change);
        Call after = s.call();
        bool said_reset = false;
        for (const auto &line : after.log)
            said_reset = said_reset || line.text.rfind("Table 'opcua_data' has been reset: ", 0) == 0;
        EXPECT_EQ(said_reset, c.reset);
        if (!after.blobs.empty()) s.status(0);
        db.add(2);
        Names got = after.blobs.empty() ? Names{} : names_of(after.blobs[0]);
        Call next = s.call();
        for (const std::string &n : names_of(next.blobs.at(0))) got.push_back(n);
        EXPECT_EQ(got, c.next);
    }
}

// Without a counter, the newest rows that were delivered deleted: the ids
// after the newest are handed out again, so progress goes back below them,
// to a row that stayed as it was, and no further: the rows far below are
// not delivered again, the new ones are.
TEST(IdReuse, DeletedNewestRowsAreNoFullReset) {
    Database db(std::string("DROP TABLE opcua_data;") + kPlainIdsSchema);
    db.add(100);
    Sender s(db.path(), {{"opcua_segments", "512"}});
    ASSERT_EQ(s.call().blobs.at(0).size(), 100u);
    s.status(0);
    exec_sql(db.path(), "DELETE FROM opcua_data WHERE id > 90;");
    Call c = s.call();
    ASSERT_FALSE(c.log.empty());
    EXPECT_EQ(c.log[0].text.rfind("Table 'opcua_data' holds other rows at ids it had before (", 0), 0u)
        << c.log[0].text;
    std::multiset<std::string> got;
    if (!c.blobs.empty()) {
        for (const std::string &n : names_of(c.blobs[0])) got.insert(n);
        s.status(0);
    }
    exec_sql(db.path(), rows({"n1", "n2", "n3"}));
    for (const std::string &n : drain(s)) got.insert(n);
    for (const char *n : {"n1", "n2", "n3"}) EXPECT_EQ(got.count(n), 1u) << n;
    EXPECT_EQ(got.count("r90"), 1u);  // delivered again, as every row above the rewind
    EXPECT_EQ(got.count("r50"), 0u);
    EXPECT_LE(got.size() - 3, 4 * 10u);  // a few times the rows deleted, at most
}

}  // namespace
}  // namespace jx::test::collection
