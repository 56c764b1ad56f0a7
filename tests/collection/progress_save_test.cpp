// A progress save that fails (a full disk, a lock held too long): the
// progress in memory moves on all the same, and the operator sees the
// failure in the log.
#include "collection_fixture.h"
#include "progress.h"

namespace jx::test::collection {
namespace {

// SQLite refuses every UPDATE of sent_id_table while the trigger exists.
constexpr char kRefuseSaves[] =
    "CREATE TRIGGER refuse BEFORE UPDATE ON sent_id_table BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;";

const Log kStatusLines{{JX_LOG_PROGRESS, "Status got from output plugin 0 sent ID 1\n"},
                       {JX_LOG_PROGRESS, "Status  0 updating\n"}};

// The lines of a status callback beyond its two progress lines.
Log extra_lines(const Log &log) {
    if (log.size() < 2) {
        ADD_FAILURE() << "no status lines";
        return log;
    }
    EXPECT_EQ(Log(log.begin(), log.begin() + 2), kStatusLines);
    return Log(log.begin() + 2, log.end());
}

// When saving starts to fail, then every kFailedSavesPerLine-th failure in a
// row, and once when a save succeeds again.
TEST(ProgressSave, FailuresAreLoggedWhenTheyStartAtABoundedRateAndWhenTheyEnd) {
    Database db;
    db.add(1);
    Sender s(db.path());
    ASSERT_EQ(s.call().blobs.size(), 1u);
    s.status(0);
    ASSERT_EQ(db.last_sent_id("sender-1"), "1");
    exec_sql(db.path(), kRefuseSaves);

    const std::string first =
        "Failed to store last sent id 1: database or disk is full; a restart sends again the records after the last "
        "stored id\n";
    const uint32_t failures = 2 * kFailedSavesPerLine + 50;
    for (uint32_t i = 1; i <= failures; i++) {
        Log expected;
        if (i == 1) expected = {{JX_LOG_ERROR, first}};
        if (i % kFailedSavesPerLine == 0)
            expected = {{JX_LOG_ERROR, "Failed to store last sent id 1: database or disk is full (" +
                                           std::to_string(i) + " failures in a row)\n"}};
        ASSERT_EQ(extra_lines(s.status(0)), expected) << "failure " << i;
        EXPECT_EQ(s.priv().last_sent_id, 1);
    }

    exec_sql(db.path(), "DROP TRIGGER refuse;");
    EXPECT_EQ(extra_lines(s.status(0)),
              (Log{{JX_LOG_NOTICE, "Stored last sent id 1 again after " + std::to_string(failures) + " failures\n"}}));
    EXPECT_EQ(extra_lines(s.status(0)), Log{});

    // A new run of failures is told from its start.
    exec_sql(db.path(), kRefuseSaves);
    EXPECT_EQ(extra_lines(s.status(0)), (Log{{JX_LOG_ERROR, first}}));
}

// A table dropped or a row deleted under a running sender (a file written
// over in place, another tool): the save can never succeed on this
// connection, and a deleted row would take the progress in silence. The
// state closes, and the next call sets up again from what the file holds.
TEST(ProgressSave, ATableOrRowThatIsGoneIsMadeAgainByTheNextSetUp) {
    struct Case {
        const char *what, *sql, *why;
    };
    const Case cases[] = {
        {"table dropped", "DROP TABLE sent_id_table;", "no such table: sent_id_table"},
        {"row deleted", "DELETE FROM sent_id_table;", "the sender has no row in sent_id_table"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Database db;
        db.add(2);
        Sender s(db.path(), {{"opcua_segments", "5"}});
        ASSERT_EQ(names_of(s.call().blobs.at(0)), (Names{"r1", "r2"}));
        s.status(0);
        ASSERT_EQ(db.last_sent_id("sender-1"), "2");

        exec_sql(db.path(), c.sql);
        db.add(1);
        ASSERT_EQ(names_of(s.call().blobs.at(0)), (Names{"r3"}));
        Log log = s.status(0);
        ASSERT_EQ(log.size(), 3u);
        EXPECT_EQ(log[2], (LogLine{JX_LOG_ERROR, std::string("Failed to store last sent id 3: ") + c.why +
                                                     "; the next call sets up again and reads the progress stored "
                                                     "there\n"}));
        EXPECT_EQ(s.priv().db, nullptr);

        // The new row starts at 0: everything comes again, nothing is lost.
        Call again = s.call();
        ASSERT_EQ(again.blobs.size(), 1u);
        EXPECT_EQ(names_of(again.blobs[0]), (Names{"r1", "r2", "r3"}));
        Log saved = s.status(0);
        EXPECT_EQ(saved.back(), (LogLine{JX_LOG_NOTICE, "Stored last sent id 3 again after 1 failures\n"}));
        EXPECT_EQ(db.last_sent_id("sender-1"), "3");
    }
}

}  // namespace
}  // namespace jx::test::collection
