// The collection routine and its callbacks, through the real plugin and the
// host stand-in, on real database files.
#include <sys/stat.h>
#include <unistd.h>

#include "collection_fixture.h"
#include "unprivileged_child.h"

namespace jx::test::collection {
namespace {

const Log kNoLog;

// Walks one sender through three records with two per blob. A call hands over ids above the last
// confirmed one, and only a status of 0 moves that mark, so the order is call, status, call. Three
// waiting records exceed the limit of 2, which gives MORE; the single one left gives DONE; an
// empty remainder gives NOTHING.
TEST(Collection, TypicalExchangeInArrayMode) {
    Database db;
    db.add(3);
    Sender s(db.path(), {{"opcua_segments", "2"}});

    Call first = s.call();
    EXPECT_EQ(first.result, JX_ROUTINE_MORE);
    EXPECT_EQ(first.log, (Log{{JX_LOG_PROGRESS, "Repeat\n"}}));
    ASSERT_EQ(first.blobs.size(), 1u);
    EXPECT_EQ(names_of(first.blobs[0]), (Names{"r1", "r2"}));
    // Handing over sets only the pending id, here 2, the id of the last record in the blob. The
    // confirmed id stays at 0 until the output reports success, so a failure in between loses
    // nothing.
    EXPECT_EQ(s.priv().pending_id, 2);
    EXPECT_EQ(s.priv().last_sent_id, 0);

    // The logged sent ID is the one from before the update, hence 0 although record 2 is being
    // confirmed.
    EXPECT_EQ(s.status(0), (Log{{JX_LOG_PROGRESS, "Status got from output plugin 0 sent ID 0\n"},
                                {JX_LOG_PROGRESS, "Status  0 updating\n"}}));
    EXPECT_EQ(s.priv().last_sent_id, 2);
    EXPECT_EQ(db.last_sent_id("sender-1"), "2");

    Call second = s.call();
    EXPECT_EQ(second.result, JX_ROUTINE_DONE);
    EXPECT_EQ(second.log, kNoLog);
    ASSERT_EQ(second.blobs.size(), 1u);
    EXPECT_EQ(names_of(second.blobs[0]), (Names{"r3"}));
    s.status(0);
    EXPECT_EQ(db.last_sent_id("sender-1"), "3");

    Call third = s.call();
    EXPECT_EQ(third.result, JX_ROUTINE_NOTHING);
    EXPECT_TRUE(third.blobs.empty());
}

TEST(Collection, NothingNewHandsOverNothing) {
    Database db;
    // The database has the data table but no table of sent ids, so the row read at the end can
    // only come from the call itself.
    Sender s(db.path(), {{"opcua_segments", "5"}});
    Call c = s.call();
    EXPECT_EQ(c.result, JX_ROUTINE_NOTHING);
    EXPECT_TRUE(c.blobs.empty());
    EXPECT_EQ(c.log, kNoLog);
    // The sender's row exists from the first call on.
    EXPECT_EQ(db.last_sent_id("sender-1"), "0");
}

// The boundary of the repeat check: four records waiting with a limit of 4 go out together and are
// DONE. MORE needs at least one record beyond the limit, as with three records and a limit of 2.
TEST(Collection, ExactlySegmentsRecordsIsNoRepeat) {
    Database db;
    db.add(4);
    Sender s(db.path(), {{"opcua_segments", "4"}});
    Call c = s.call();
    EXPECT_EQ(c.result, JX_ROUTINE_DONE);
    EXPECT_EQ(c.log, kNoLog);
    ASSERT_EQ(c.blobs.size(), 1u);
    EXPECT_EQ(names_of(c.blobs[0]), (Names{"r1", "r2", "r3", "r4"}));
}

// In table mode a blob holds a single record whatever the limit, yet the limit still decides the
// result. With 3 records waiting, a limit of 5 gives DONE although two records remain, and a limit
// of 1 gives MORE with the "Repeat" line.
TEST(Collection, TableModeHandsOverOneRecordPerCall) {
    struct Case {
        const char *segments;
        int first_result;
        Log first_log;
    };
    const Case cases[] = {
        {"5", JX_ROUTINE_DONE, {}},
        {"1", JX_ROUTINE_MORE, {{JX_LOG_PROGRESS, "Repeat\n"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.segments);
        Database db;
        db.add(3);
        Sender s(db.path(), {{"opcua_segments", c.segments}, {"opcua_object", "1"}});
        Call first = s.call();
        EXPECT_EQ(first.result, c.first_result);
        EXPECT_EQ(first.log, c.first_log);
        ASSERT_EQ(first.blobs.size(), 1u);
        ASSERT_TRUE(first.blobs[0].is_object());
        EXPECT_EQ(first.blobs[0]["name"], "r1");
        s.status(0);
        // Each status of 0 is needed before the next call; without it the same record would be
        // handed over again.
        for (const char *name : {"r2", "r3"}) {
            Call next = s.call();
            ASSERT_EQ(next.blobs.size(), 1u);
            EXPECT_EQ(next.blobs[0]["name"], name);
            s.status(0);
        }
        EXPECT_EQ(s.call().result, JX_ROUTINE_NOTHING);
        EXPECT_EQ(db.last_sent_id("sender-1"), "3");
    }
}

// The bytes of one record in an array-mode blob, attribute by attribute.
TEST(Collection, RecordBytes) {
    // The time 1700000000 is 0x6553f100, and the data bytes are the letters xyz. The odd lengths
    // of the name and the data make the padding after them visible in the expected bytes.
    Database db("INSERT INTO opcua_data(time, name, size, data) VALUES(1700000000, 'ab', 3, x'78797a');");
    Sender s(db.path());
    ASSERT_EQ(s.call().result, JX_ROUTINE_DONE);
    ASSERT_EQ(s.delivered().size(), 1u);

    std::vector<uint8_t> expected;
    // Takes ints so that the byte values can be written as plain literals; each is narrowed on
    // appending.
    auto put = [&](std::initializer_list<int> bytes) {
        for (int b : bytes) expected.push_back(static_cast<uint8_t>(b));
    };
    // Appends the characters without their terminator, so every terminating zero and padding byte
    // has to be written out by the caller.
    auto text = [&](const char *t) {
        for (; *t; t++) expected.push_back(static_cast<uint8_t>(*t));
    };
    // The low three bytes of a header are the length including the header itself but not the
    // padding behind it. The root is 4 + 172 = 176. The table is its 8-byte header plus attributes
    // that take 24 + 32 + 16 + 44 + 16 + 16 + 16 = 164 bytes once padded, which makes 172.
    put({0x01, 0, 0, 0xb0});              // root: array, 176 bytes
    put({0x82, 0, 0, 0xac, 0, 0, 0, 0});  // unnamed table, 172 bytes
    // The first byte is the extended flag 0x80 plus the blobmsg type. Then come a 2-byte name
    // length, the name and its zero, padded to a multiple of 4: 2 + 9 + 1 = 12 here, so no
    // padding. With the 4-byte header and 8 bytes of value the length is 24, or 0x18.
    put({0x84, 0, 0, 0x18, 0, 9}), text("timestamp"), put({0});
    put({0, 0, 0, 0, 0x65, 0x53, 0xf1, 0x00});  // int64 big-endian
    put({0x83, 0, 0, 0x20, 0, 4}), text("date"), put({0, 0});
    text("14/11/2023 22:13:20"), put({0});
    put({0x80, 0, 0, 0x10, 0, 5}), text("bdate"), put({0});
    put({0x65, 0x53, 0xf1, 0x00});  // low 32 bits, big-endian
    // The stated length is 4 + 16 + 21 = 41, or 0x29, where 21 counts the text and its zero. The
    // attribute takes 44 bytes, so the four zeros after the text are one terminator and three
    // bytes of padding.
    put({0x83, 0, 0, 0x29, 0, 13}), text("date_iso_8601"), put({0});
    text("2023-11-14T22:13:20Z"), put({0, 0, 0, 0});
    put({0x83, 0, 0, 0x0f, 0, 4}), text("name"), put({0, 0}), text("ab"), put({0, 0});
    put({0x80, 0, 0, 0x0f, 0, 4}), text("data"), put({0, 0, 0x78, 0x79, 0x7a, 0});
    put({0x85, 0, 0, 0x10, 0, 4}), text("size"), put({0, 0, 0, 0, 0, 3});
    EXPECT_EQ(s.delivered()[0], expected);
}

TEST(Collection, NullAndShortColumns) {
    struct Case {
        const char *values;  // time, name, size, data
        const char *json;
    };
    // A NULL name or NULL data leaves its attribute out, and so does an empty blob. A blob with
    // bytes in it keeps its attribute even when a negative size cuts the copy to nothing, as -5
    // does. The size itself is passed on as stored, also where it disagrees with the data.
    const Case cases[] = {
        {"0, NULL, 4, x'01020304'",
         R"({"timestamp":0,"date":"01/01/1970 00:00:00","bdate":"AAAAAA==","date_iso_8601":"1970-01-01T00:00:00Z","data":"AQIDBA==","size":4})"},
        {"0, 'n', 7, NULL",
         R"({"timestamp":0,"date":"01/01/1970 00:00:00","bdate":"AAAAAA==","date_iso_8601":"1970-01-01T00:00:00Z","name":"n","size":7})"},
        {"0, 'n', 0, x''",
         R"({"timestamp":0,"date":"01/01/1970 00:00:00","bdate":"AAAAAA==","date_iso_8601":"1970-01-01T00:00:00Z","name":"n","size":0})"},
        // The size says more than the blob holds: only what is there is copied.
        {"0, 'n', 100, x'0102'",
         R"({"timestamp":0,"date":"01/01/1970 00:00:00","bdate":"AAAAAA==","date_iso_8601":"1970-01-01T00:00:00Z","name":"n","data":"AQI=","size":100})"},
        {"0, 'n', -5, x'0102'",
         R"({"timestamp":0,"date":"01/01/1970 00:00:00","bdate":"AAAAAA==","date_iso_8601":"1970-01-01T00:00:00Z","name":"n","data":"","size":-5})"},
        {"0, 'n', 1, x'0102'",
         R"({"timestamp":0,"date":"01/01/1970 00:00:00","bdate":"AAAAAA==","date_iso_8601":"1970-01-01T00:00:00Z","name":"n","data":"AQ==","size":1})"},
    };
    for (const Case &c : cases) {
        Database db(std::string("INSERT INTO opcua_data(time, name, size, data) VALUES(") + c.values + ");");
        Sender s(db.path(), {{"opcua_object", "true"}});
        Call call = s.call();
        ASSERT_EQ(call.result, JX_ROUTINE_DONE) << c.values;
        ASSERT_EQ(call.blobs.size(), 1u);
        // Comparing the dumped text of ordered JSON checks the order of the attributes as well as
        // their values.
        EXPECT_EQ(call.blobs[0].dump(), c.json) << c.values;
    }
}

TEST(Collection, FailedDeliveryIsReadAgain) {
    Database db;
    db.add(2);
    Sender s(db.path(), {{"opcua_segments", "10"}});
    Call first = s.call();
    ASSERT_EQ(first.blobs.size(), 1u);
    // A status other than 0 logs only the first line and leaves both the id in memory and the one
    // in the table at 0.
    EXPECT_EQ(s.status(1), (Log{{JX_LOG_PROGRESS, "Status got from output plugin 1 sent ID 0\n"}}));
    EXPECT_EQ(s.priv().last_sent_id, 0);
    EXPECT_EQ(db.last_sent_id("sender-1"), "0");

    Call again = s.call();
    ASSERT_EQ(again.blobs.size(), 1u);
    EXPECT_EQ(again.blobs[0], first.blobs[0]);
}

TEST(Collection, DeliveredIdCommitsInMemoryAndInTheTable) {
    Database db;
    db.add(20);
    // Leaves ids 1 to 17 and a stored mark of 10. The seven records handed over end at id 17, so a
    // pending id taken from the number of records would show up as 7.
    exec_sql(db.path(), "DELETE FROM opcua_data WHERE id > 17;" JX_TEST_SENT_ID_SCHEMA
                        "INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES('sender-1', 10);");
    Sender s(db.path(), {{"opcua_segments", "512"}});
    Call c = s.call();
    ASSERT_EQ(c.blobs.size(), 1u);
    EXPECT_EQ(names_of(c.blobs[0]), (Names{"r11", "r12", "r13", "r14", "r15", "r16", "r17"}));
    EXPECT_EQ(s.priv().pending_id, 17);
    EXPECT_EQ(s.status(0), (Log{{JX_LOG_PROGRESS, "Status got from output plugin 0 sent ID 10\n"},
                                {JX_LOG_PROGRESS, "Status  0 updating\n"}}));
    EXPECT_EQ(s.priv().last_sent_id, 17);
    EXPECT_EQ(db.last_sent_id("sender-1"), "17");
}

TEST(Collection, StoredLastSentIdOutOfRangeFailsTheSetUp) {
    // Read as 32 bits, the last two would be 1: records from 2 on again.
    for (const char *stored : {"2147483647", "-1", "4294967297", "-4294967295"}) {
        // The row is in place before the first call, so the plugin meets the bad value while
        // setting up. The values are the largest 32-bit integer, a negative one, and 1 plus or
        // minus 2 to the 32nd.
        Database db(std::string("CREATE TABLE sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT, sender_id TEXT,"
                                " last_sent_id INTEGER); INSERT INTO sent_id_table(sender_id, last_sent_id)"
                                " VALUES('sender-1', ") +
                    stored + ");");
        // With a record waiting, NOTHING can only stem from the refused id, not from an empty
        // table.
        db.add(1);
        Sender s(db.path());
        Call c = s.call();
        EXPECT_EQ(c.result, JX_ROUTINE_NOTHING) << stored;
        EXPECT_EQ(c.log, (Log{{JX_LOG_ERROR, "Failed to retrieve last sent id\n"}})) << stored;
        EXPECT_EQ(s.priv().db, nullptr);
        // The next call tries the whole set-up again.
        EXPECT_EQ(s.call().log, (Log{{JX_LOG_ERROR, "Failed to retrieve last sent id\n"}}));
    }
}

// The queries name id, name and data: SQL takes those names in any case.
TEST(Collection, ColumnNamesInAnyCase) {
    // Uses a bare directory because Database would create the table with its own lower-case column
    // names.
    TempDir dir;
    std::string path = dir.path("opcua.db");
    exec_sql(path,
             "CREATE TABLE opcua_data(ID INTEGER PRIMARY KEY, Time INTEGER, NAME TEXT, Size INTEGER, Data BLOB);"
             "INSERT INTO opcua_data VALUES(1, 0, 'n', 1, x'01');");
    Sender s(path, {{"opcua_object", "1"}});
    Call c = s.call();
    EXPECT_EQ(c.result, JX_ROUTINE_DONE);
    ASSERT_EQ(c.blobs.size(), 1u);
    EXPECT_EQ(
        c.blobs[0].dump(),
        R"({"timestamp":0,"date":"01/01/1970 00:00:00","bdate":"AAAAAA==","date_iso_8601":"1970-01-01T00:00:00Z","name":"n","data":"AQ==","size":1})");
}

TEST(Collection, NameFilterPlainAndInverted) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> options;
        Names expected;
    };
    // The list is split at commas into LIKE patterns, and matching any one is enough. An
    // underscore stands for exactly one character, so pres_ takes pres1 but not pres10; LIKE
    // ignores the case of ASCII letters, so temp% also takes TEMP'x. The "-" in the third case is
    // how names_of shows the record without a name.
    const Case cases[] = {
        {{{"opcua_filter", "name"}, {"opcua_filter_name", "temp%,pres_"}}, {"temp1", "pres1", "TEMP'x"}},
        // SQL's NOT LIKE is never true for a NULL name: a record without a
        // name passes no name filter.
        {{{"opcua_filter", "name"}, {"opcua_filter_name", "temp%,pres_"}, {"opcua_filter_invert", "1"}},
         {"other", "pres10"}},
        // A list without the name filter selected filters nothing.
        {{{"opcua_filter_name", "temp%"}}, {"temp1", "other", "pres1", "pres10", "TEMP'x", "-"}},
        // Quotes in a pattern are only ever bound.
        {{{"opcua_filter", "name"}, {"opcua_filter_name", "%'x"}}, {"TEMP'x"}},
    };
    for (const Case &c : cases) {
        Database db(
            "INSERT INTO opcua_data(time, name, size, data) VALUES"
            "(1, 'temp1', 0, NULL), (2, 'other', 0, NULL), (3, 'pres1', 0, NULL),"
            "(4, 'pres10', 0, NULL), (5, 'TEMP''x', 0, NULL), (6, NULL, 0, NULL);");
        auto options = c.options;
        // The limit is well above the six records, so all that pass the filter arrive in one blob.
        options.push_back({"opcua_segments", "100"});
        Sender s(db.path(), options);
        Call call = s.call();
        ASSERT_EQ(call.blobs.size(), 1u) << c.expected[0];
        EXPECT_EQ(names_of(call.blobs[0]), c.expected);
    }
}

TEST(Collection, MissingDatabaseIsLoggedTwice) {
    TempDir dir;
    std::string path = dir.path("missing.db");
    Sender s(path);
    Call c = s.call();
    EXPECT_EQ(c.result, JX_ROUTINE_NOTHING);
    std::string line = "Failed to open database '" + path + "'\n";
    EXPECT_EQ(c.log, (Log{{JX_LOG_ERROR, line}, {JX_LOG_ERROR, line}}));
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the plugin must not create the database";
}

// Root passes over file modes: the check runs in a child that gives up
// that right. The plugin is loaded before, as the host loads it before any
// call.
TEST(Collection, ReadOnlyDatabaseIsRefused) {
    plugin();
    Database db;
    db.add(1);
    // The mode changes only after the record is written, since the fixture needs write access
    // itself.
    ASSERT_EQ(chmod(db.path().c_str(), 0444), 0);
    // The child returns its findings as text, which the parent compares with the empty string; an
    // expectation failing inside the child would not count in the parent.
    std::string failure = in_unprivileged_child(db.dir(), [&db] {
        Sender s(db.path());
        Call c = s.call();
        const Log expected{{JX_LOG_ERROR, "Database '" + db.path() + "' is read-only\n"},
                           {JX_LOG_ERROR, "Failed to open database '" + db.path() + "'\n"}};
        return differ("result", c.result, int{JX_ROUTINE_NOTHING}) + differ("blobs", c.blobs.size(), size_t{0}) +
               differ("log", c.log, expected);
    });
    EXPECT_EQ(failure, "");
}

TEST(Collection, TwoSendersProgressIndependently) {
    Database db;
    db.add(3);
    // The two ids differ only in case, so a lookup that ignored case would let one sender move the
    // other's mark.
    Sender a(db.path(), {{"opcua_segments", "2"}}, "A");
    Sender b(db.path(), {{"opcua_segments", "2"}}, "a");
    EXPECT_EQ(names_of(a.call().blobs.at(0)), (Names{"r1", "r2"}));
    a.status(0);
    EXPECT_EQ(names_of(b.call().blobs.at(0)), (Names{"r1", "r2"}));
    b.status(1);
    EXPECT_EQ(names_of(a.call().blobs.at(0)), (Names{"r3"}));
    a.status(0);
    EXPECT_EQ(names_of(b.call().blobs.at(0)), (Names{"r1", "r2"}));
    EXPECT_EQ(db.last_sent_id("A"), "3");
    EXPECT_EQ(db.last_sent_id("a"), "0");
}

TEST(Collection, SenderIdWithQuotesAndSqlLandsWhole) {
    // The id closes a string literal and a statement if it is ever pasted into SQL. The checks
    // below show that it is stored as one value, that both records are still there and that
    // exactly one row was made.
    const std::string id = "x'); DROP TABLE opcua_data; --\"'";
    Database db;
    db.add(2);
    Sender s(db.path(), {{"opcua_segments", "5"}}, id);
    ASSERT_EQ(s.call().blobs.size(), 1u);
    s.status(0);
    EXPECT_EQ(db.last_sent_id(id), "2");
    EXPECT_EQ(query_text(db.path(), "SELECT COUNT(*) FROM opcua_data"), "2");
    EXPECT_EQ(query_text(db.path(), "SELECT COUNT(*) FROM sent_id_table"), "1");
}

TEST(Collection, ResumesAfterTheStoredIdAcrossInstances) {
    Database db;
    db.add(3);
    {
        // The first sender ends with this block, so the second can learn of the progress only from
        // the table.
        Sender s(db.path(), {{"opcua_segments", "2"}});
        s.call();
        s.status(0);
        EXPECT_EQ(s.teardown(), 0);
    }
    Sender again(db.path(), {{"opcua_segments", "2"}});
    EXPECT_EQ(names_of(again.call().blobs.at(0)), (Names{"r3"}));
}

// A buffer holds at most 16 MiB: records that would pass it wait for the
// next call, and none is handed over half-built.
TEST(Collection, RecordsThatDoNotFitWaitForTheNextCall) {
    // Two big records take about 12,000,000 bytes; a third would make 18,000,000, above the
    // 16,777,216 of 16 MiB. The blob therefore closes after big2 with MORE, although the limit of
    // 512 records is far away.
    Database db(
        "INSERT INTO opcua_data(time, name, size, data) VALUES"
        "(1, 'big1', 6000000, zeroblob(6000000)), (2, 'big2', 6000000, zeroblob(6000000)),"
        "(3, 'big3', 6000000, zeroblob(6000000)), (4, 'small', 1, x'01');");
    Sender s(db.path(), {{"opcua_segments", "512"}});
    Call first = s.call();
    EXPECT_EQ(first.result, JX_ROUTINE_MORE);
    ASSERT_EQ(first.blobs.size(), 1u);
    EXPECT_EQ(names_of(first.blobs[0]), (Names{"big1", "big2"}));
    // The pending id stops at the last record that went in; had it covered big3, the confirmation
    // below would skip that record.
    EXPECT_EQ(s.priv().pending_id, 2);
    s.status(0);
    Call second = s.call();
    EXPECT_EQ(second.result, JX_ROUTINE_DONE);
    EXPECT_EQ(names_of(second.blobs.at(0)), (Names{"big3", "small"}));
}

// A record larger than any buffer can never be delivered; it is reported
// and blocks, so that nothing after it is skipped unseen. With more records
// waiting than fit, "Repeat" comes first.
TEST(Collection, RecordLargerThanAnyBufferIsReportedAndBlocks) {
    const Log::value_type record_line{
        JX_LOG_ERROR,
        "Record 1 cannot be added to a blob (out of memory or too large); it is retried on the next call\n"};
    struct Case {
        const char *segments;
        Log log;
    };
    const Case cases[] = {
        {"512", {record_line}},
        {"1", {{JX_LOG_PROGRESS, "Repeat\n"}, record_line}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.segments);
        Database db(
            "INSERT INTO opcua_data(time, name, size, data) VALUES"
            "(1, 'huge', 17000000, zeroblob(17000000)), (2, 'small', 1, x'01');");
        Sender s(db.path(), {{"opcua_segments", c.segments}});
        // The second round must look just like the first: the record is tried again, nothing is
        // confirmed, and the small record behind it stays back. The result is NOTHING even where
        // "Repeat" was logged.
        for (int i = 0; i < 2; i++) {
            Call call = s.call();
            EXPECT_EQ(call.result, JX_ROUTINE_NOTHING);
            EXPECT_TRUE(call.blobs.empty());
            EXPECT_EQ(call.log, c.log);
            EXPECT_EQ(s.priv().pending_id, 0);
        }
    }
}

// Open file descriptors of this process on the given file.
int fds_on(const std::string &path) {
    int n = 0;
    // Looks at the first 1024 descriptor numbers; for one that is not open readlink fails and it
    // is passed over.
    for (int fd = 0; fd < 1024; fd++) {
        char link[64], target[4096];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t len = readlink(link, target, sizeof target - 1);
        // The text from readlink has no terminator, so its length is passed along. The whole path
        // must match, so side files such as the one ending in -wal are not counted.
        if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) n++;
    }
    return n;
}

TEST(Collection, TeardownClosesTheDatabase) {
    Database db;
    db.add(1);
    Sender s(db.path());
    ASSERT_EQ(s.call().result, JX_ROUTINE_DONE);
    // The connection stays open between calls, so one descriptor is expected here and none after
    // the teardown.
    EXPECT_EQ(fds_on(db.path()), 1);
    EXPECT_EQ(s.teardown(), 0);
    EXPECT_EQ(fds_on(db.path()), 0);
}

// The writing service deleted and recreated its database: the plugin opens
// the new file and goes on from that file's own progress.
TEST(Collection, ReplacedDatabaseIsOpenedAgain) {
    Database db;
    db.add(2);
    Sender s(db.path(), {{"opcua_segments", "10"}});
    ASSERT_EQ(s.call().blobs.size(), 1u);
    s.status(0);
    // Removes the side files along with the database, because SQLite could otherwise apply
    // leftovers of the old file to the new one. Those that do not exist just make unlink fail. The
    // plugin still holds the deleted file open at this point.
    for (const char *suffix : {"", "-wal", "-shm", "-journal"}) unlink((db.path() + suffix).c_str());
    // The ids start at 1 again and there is no table of sent ids. Had the plugin kept its
    // confirmed id of 2 from the old file, new1 and new2 would both be passed over.
    exec_sql(db.path(),
             std::string(kOpcuaSchema) +
                 "INSERT INTO opcua_data(time, name, size, data) VALUES(1, 'new1', 0, NULL), (2, 'new2', 0, NULL);");
    Call c = s.call();
    EXPECT_EQ(c.log, (Log{{JX_LOG_ERROR, "Database '" + db.path() + "' has been replaced; opening it again\n"}}));
    ASSERT_EQ(c.blobs.size(), 1u);
    EXPECT_EQ(names_of(c.blobs[0]), (Names{"new1", "new2"}));
    s.status(0);
    EXPECT_EQ(db.last_sent_id("sender-1"), "2");
    EXPECT_EQ(s.call().result, JX_ROUTINE_NOTHING);
}

}  // namespace
}  // namespace jx::test::collection
