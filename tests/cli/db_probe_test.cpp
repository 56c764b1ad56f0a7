// jx-host's bounded look at the records waiting for a sender, and what
// jx-host senders answers about a stored progress that is no number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database.h"
#include "db_probe.h"
#include "senders_command.h"
#include "temp_dir.h"

namespace {

TEST(DbProbe, RecordsWithoutANameAreCountedWithinTheBound) {
    jx::test::TempDir dir;
    const std::string path = dir.path("opcua.db");
    // Ids 1..6; 2, 4 and 5 have no name.
    jx::test::Db made(
        "CREATE TABLE opcua_data(id INTEGER PRIMARY KEY, time INT, name TEXT, size INT, data BLOB);"
        "INSERT INTO opcua_data(id, name) VALUES (1, 'a'), (2, NULL), (3, 'b'), (4, NULL), (5, NULL),"
        " (6, 'c');",
        path);
    jx::host::DbProbe probe;
    std::string error;
    ASSERT_TRUE(probe.open(path, &error)) << error;
    struct Case {
        int64_t after, bound;
        int64_t n;
        bool all;
    };
    const Case cases[] = {
        {0, 100, 3, true},  // every record looked at
        {0, 3, 1, false},   // ids 1..3 only
        {0, 6, 3, false},   // exactly the bound: more may follow
        {3, 2, 2, false},   // ids 4 and 5
        {3, 10, 2, true},   //
        {6, 10, 0, true},   // nothing after the newest
    };
    for (const Case &c : cases) {
        int64_t n = -1;
        bool all = !c.all;
        ASSERT_TRUE(probe.count_null_after("opcua_data", "name", c.after, c.bound, &n, &all, &error)) << error;
        EXPECT_EQ(n, c.n) << "after " << c.after << ", bound " << c.bound;
        EXPECT_EQ(all, c.all) << "after " << c.after << ", bound " << c.bound;
    }
    int64_t unused = 0;
    bool unused_all = false;
    EXPECT_FALSE(probe.count_null_after("opcua_data", "no_such", 0, 10, &unused, &unused_all, &error));
    EXPECT_NE(error.find("no_such"), std::string::npos) << error;
}

// A row whose last_sent_id holds text is read as 0 by the plugin; jx-host
// shows it as no number in its listing and in the change it reports, as
// the text and the JSON answer.
TEST(SendersCommand, ProgressThatIsNoNumberIsShownAsSuch) {
    struct Case {
        std::vector<std::string> set, remove;
        bool json;
        std::string expected;
    };
    const Case cases[] = {
        {{}, {}, false, "n                        (not a number)          5\n"},
        {{}, {}, true, "\"sender\": \"n\",\n      \"last_sent_id\": null,\n      \"waiting\": 5,"},
        {{"n=3"}, {}, false, "jx-host: sender 'n': last_sent_id (not a number) -> 3\n"},
        {{"n=3"}, {}, true, "\"before\": \"(not a number)\",\n      \"after\": 3,\n      \"removed\": false"},
        {{}, {"n"}, false, "jx-host: sender 'n': row removed (last_sent_id (not a number))\n"},
        {{}, {"n"}, true, "\"before\": \"(not a number)\",\n      \"after\": null,\n      \"removed\": true"},
        // The row a setting wrote is a number for a later one.
        {{"n=2", "n=4"}, {}, false, "jx-host: sender 'n': last_sent_id 2 -> 4\n"},
    };
    for (const Case &c : cases) {
        jx::test::TempDir dir;
        jx::host::SendersArgs args;
        args.db = dir.path("opcua.db");
        jx::test::exec_sql(args.db, std::string(jx::test::kOpcuaSchema) + ";" + jx::test::kSentIdSchema +
                                        ";INSERT INTO opcua_data(id, name) VALUES (1, 'a'), (2, 'a'), (3, 'a'), "
                                        "(4, 'a'), (5, 'a');"
                                        "INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES ('n', 'abc');");
        args.set = c.set;
        args.remove = c.remove;
        args.json = c.json;
        testing::internal::CaptureStdout();
        const int rc = jx::host::senders_command(args);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, 0) << out;
        EXPECT_NE(out.find(c.expected), std::string::npos) << "expected " << c.expected << "\nin " << out;
    }
}

}  // namespace
