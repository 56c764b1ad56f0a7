// jx-host's bounded look at the records waiting for a sender.
#include <gtest/gtest.h>

#include <string>

#include "database.h"
#include "db_probe.h"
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

}  // namespace
