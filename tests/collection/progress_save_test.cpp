// A progress save that fails (a full disk, a lock held too long): memory
// moves on as before, and the operator sees it in the log.
#include "collection_fixture.h"
#include "progress.h"

namespace collection {
namespace {

// SQLite refuses every UPDATE of sent_id_table while the trigger exists.
constexpr char kRefuseSaves[] =
    "CREATE TRIGGER refuse BEFORE UPDATE ON sent_id_table BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;";

const Log kStatusLines{{0, "Status got from output plugin 0 sent ID 1\n"}, {0, "Status  0 updating\n"}};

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
        if (i == 1) expected = {{4, first}};
        if (i % kFailedSavesPerLine == 0)
            expected = {{4, "Failed to store last sent id 1: database or disk is full (" + std::to_string(i) +
                                " failures in a row)\n"}};
        ASSERT_EQ(extra_lines(s.status(0)), expected) << "failure " << i;
        EXPECT_EQ(s.priv().last_sent_id, 1);
    }

    exec_sql(db.path(), "DROP TRIGGER refuse;");
    EXPECT_EQ(extra_lines(s.status(0)),
              (Log{{1, "Stored last sent id 1 again after " + std::to_string(failures) + " failures\n"}}));
    EXPECT_EQ(extra_lines(s.status(0)), Log{});

    // A new run of failures is told from its start.
    exec_sql(db.path(), kRefuseSaves);
    EXPECT_EQ(extra_lines(s.status(0)), (Log{{4, first}}));
}

}  // namespace
}  // namespace collection
