// opcua_data made again below the last delivered id, or the file
// overwritten in place: the sender says so and delivers the new table from
// its start. A table that only lost rows is no reset.
#include <functional>

#include "collection_fixture.h"
#include "files.h"

namespace jx::test::collection {
namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

constexpr char kNewRows[] =
    "INSERT INTO opcua_data(time, name, size, data) VALUES(1, 'new1', 0, NULL), (2, 'new2', 0, NULL),"
    " (3, 'new3', 0, NULL);";

const Log kResetLog{{JX_LOG_ERROR,
                     "Table 'opcua_data' has been reset: its newest id 3 is below the last delivered id 5; "
                     "it is delivered from its start\n"}};

// Writes the bytes of another database over the file, as `cat b.db > a.db`
// does: same file, other content.
void overwrite_in_place(const std::string &path) {
    std::string other = path + ".other";
    exec_sql(other, std::string(kOpcuaSchema) + kNewRows + kSentIdSchema +
                        "INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES('sender-1', 0);");
    write_file(path, read_file(other));
}

TEST(TableReset, NewTableIsDeliveredFromItsStart) {
    struct Case {
        const char *what;
        const char *schema;  // of the first table
        std::function<void(const std::string &path)> change;
        bool restart = false;  // a new instance meets the change
        Options options = {};
    };
    auto sql = [](const std::string &text) { return [text](const std::string &path) { exec_sql(path, text); }; };
    const std::string recreate = std::string("DROP TABLE opcua_data;") + kOpcuaSchema + kNewRows;
    const Case cases[] = {
        {"dropped and made again", kOpcuaSchema, sql(recreate)},
        {"dropped and made again, met after a restart", kOpcuaSchema, sql(recreate), true},
        {"emptied, its ids starting again at 1", kPlainIdsSchema,
         sql(std::string("DELETE FROM opcua_data;") + kNewRows)},
        {"overwritten in place", kOpcuaSchema, overwrite_in_place},
        {"dropped and made again, a filtered sender",
         kOpcuaSchema,
         sql(recreate),
         false,
         {{"opcua_filter", "name"}, {"opcua_filter_name", "%"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.path("opcua.db");
        exec_sql(path, c.schema);
        exec_sql(path,
                 "INSERT INTO opcua_data(time, name, size, data) VALUES(1, 'r1', 0, NULL), (2, 'r2', 0, NULL),"
                 " (3, 'r3', 0, NULL), (4, 'r4', 0, NULL), (5, 'r5', 0, NULL);");
        Options options = c.options;
        options.push_back({"opcua_segments", "10"});
        auto sender = std::make_unique<Sender>(path, options);
        ASSERT_EQ(names_of(sender->call().blobs.at(0)), (Names{"r1", "r2", "r3", "r4", "r5"}));
        sender->status(0);
        EXPECT_EQ(sender->call().result, JX_ROUTINE_NOTHING);

        c.change(path);
        if (c.restart) sender = std::make_unique<Sender>(path, options);
        Call call = sender->call();
        EXPECT_EQ(call.log, kResetLog);
        EXPECT_EQ(call.result, JX_ROUTINE_DONE);
        ASSERT_EQ(call.blobs.size(), 1u);
        EXPECT_EQ(names_of(call.blobs[0]), (Names{"new1", "new2", "new3"}));
        // Until the host confirms, a restart would start from the start too.
        EXPECT_EQ(query_text(path, "SELECT last_sent_id FROM sent_id_table"), "0");
        sender->status(0);
        EXPECT_EQ(query_text(path, "SELECT last_sent_id FROM sent_id_table"), "3");
        Call after = sender->call();
        EXPECT_EQ(after.result, JX_ROUTINE_NOTHING);
        EXPECT_EQ(after.log, Log{});
    }
}

// A filtered sender that skipped ids holding nothing for it, and delivered
// nothing: the table made again holds new rows at those ids.
TEST(TableReset, IdsSkippedByAFilteredSenderComeAgain) {
    Database db(
        "INSERT INTO opcua_data(time, name, size, data) VALUES(1, 'x', 0, NULL), (2, 'x', 0, NULL),"
        " (3, 'x', 0, NULL), (4, 'x', 0, NULL), (5, 'x', 0, NULL);");
    Sender s(db.path(), {{"opcua_filter", "name"}, {"opcua_filter_name", "new%"}, {"opcua_segments", "10"}});
    EXPECT_EQ(s.call().result, JX_ROUTINE_NOTHING);
    exec_sql(db.path(), std::string("DROP TABLE opcua_data;") + kOpcuaSchema + kNewRows);
    Call c = s.call();
    EXPECT_EQ(c.log, Log{});
    ASSERT_EQ(c.blobs.size(), 1u);
    EXPECT_EQ(names_of(c.blobs[0]), (Names{"new1", "new2", "new3"}));
}

// A table without a counter emptied while nothing ran: the first call of
// the new instance finds no newest id, which is below the last delivered
// one, so the ids its writer hands out again from 1 are delivered.
TEST(TableReset, TableEmptiedWhileNothingRanStartsAgain) {
    TempDir dir;
    std::string path = dir.path("opcua.db");
    exec_sql(path, std::string(kPlainIdsSchema) +
                       "INSERT INTO opcua_data(time, name, size, data) VALUES(1, 'r1', 0, NULL), (2, 'r2', 0, NULL),"
                       " (3, 'r3', 0, NULL);");
    auto sender = std::make_unique<Sender>(path, Options{{"opcua_segments", "10"}});
    ASSERT_EQ(names_of(sender->call().blobs.at(0)), (Names{"r1", "r2", "r3"}));
    sender->status(0);
    exec_sql(path, "DELETE FROM opcua_data;");
    sender = std::make_unique<Sender>(path, Options{{"opcua_segments", "10"}});
    Call empty = sender->call();
    EXPECT_EQ(empty.result, JX_ROUTINE_NOTHING);
    EXPECT_EQ(empty.log, (Log{{JX_LOG_ERROR,
                               "Table 'opcua_data' has been reset: its newest id 0 is below the last "
                               "delivered id 3; it is delivered from its start\n"}}));
    exec_sql(path,
             std::string(kNewRows) +
                 "INSERT INTO opcua_data(time, name, size, data) VALUES(4, 'new4', 0, NULL), (5, 'new5', 0, NULL);");
    Call call = sender->call();
    ASSERT_EQ(call.blobs.size(), 1u);
    EXPECT_EQ(names_of(call.blobs[0]), (Names{"new1", "new2", "new3", "new4", "new5"}));
}

// Rows deleted while the newest id stays at or above the progress, or the
// whole table emptied where ids go on counting: nothing to say, nothing
// delivered twice.
TEST(TableReset, LostRowsAreNoReset) {
    const char *const changes[] = {
        "DELETE FROM opcua_data WHERE id < 5;",
        "DELETE FROM opcua_data;",
    };
    for (const char *change : changes) {
        SCOPED_TRACE(change);
        Database db;
        db.add(5);
        Sender s(db.path(), {{"opcua_segments", "10"}});
        ASSERT_EQ(s.call().blobs.size(), 1u);
        s.status(0);
        exec_sql(db.path(), change);
        Call c = s.call();
        EXPECT_EQ(c.result, JX_ROUTINE_NOTHING);
        EXPECT_EQ(c.log, Log{});
        db.add(2);
        c = s.call();
        EXPECT_EQ(c.log, Log{});
        EXPECT_EQ(names_of(c.blobs.at(0)), (Names{"r6", "r7"}));
        s.status(0);
        EXPECT_EQ(db.last_sent_id("sender-1"), "7");
    }
}

}  // namespace
}  // namespace jx::test::collection
