// sent_id_table through the exported helpers: one row per sender, 64-bit
// last sent ids, every failure logged and leaving the rows as they were.
#include <climits>

#include "database.h"
#include "jx_helpers.h"
#include "log_lines.h"

namespace jx::test::store {
namespace {

// Drives the init, update and get helpers against a database and compares return codes, log lines
// and the rows read back by SQL. Init has to come first for a sender: it makes the table if needed
// and adds a row with 0, while update and get work on that row. The later tests prepare tables,
// views, triggers or length limits so that a chosen step fails, then check that schema and rows
// are unchanged. The last one lets init fail halfway and repeats it.
class SentIdTable : public LoggingTest {};

// The declared types differ from the TEXT and INTEGER that init uses, but SQLite gives VARCHAR
// text affinity and INT integer affinity and does not enforce the 64.
const char kPluginCreation[] =
    "CREATE TABLE IF NOT EXISTS sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " sender_id VARCHAR(64), last_sent_id INT);";

// Ordering by the autoincrement id gives the rows in the order they were added, which the expected
// lists rely on.
std::vector<std::string> sender_rows(Db &db) {
    return db.rows("SELECT sender_id, last_sent_id FROM sent_id_table ORDER BY id");
}

TEST_F(SentIdTable, InitMakesTheTableAndOneRowPerSender) {
    Db db;
    EXPECT_EQ(jx_init_sent_id_table(db.get(), "s1"), 0);
    EXPECT_EQ(db.rows("SELECT name, type FROM pragma_table_info('sent_id_table')"),
              (std::vector<std::string>{"id|INTEGER", "sender_id|TEXT", "last_sent_id|INTEGER"}));
    EXPECT_EQ(sender_rows(db), std::vector<std::string>{"s1|0"});

    // A second init keeps the row and what was stored in it.
    EXPECT_EQ(jx_update_sent_id_table(db.get(), "s1", 42), 0);
    EXPECT_EQ(jx_init_sent_id_table(db.get(), "s1"), 0);
    EXPECT_EQ(jx_init_sent_id_table(db.get(), "s2"), 0);
    EXPECT_EQ(sender_rows(db), (std::vector<std::string>{"s1|42", "s2|0"}));
    EXPECT_EQ(logs(), Log{});
}

TEST_F(SentIdTable, SenderIdsAreComparedExactlyAndStoredWhole) {
    // Also on the table as the plugin creates it, whose declared length is
    // no limit.
    const std::string longer(100, 'x');
    // The empty text leaves the table to init; the other one makes init work with a table that
    // already exists and must not be altered.
    for (const char *creation : {"", kPluginCreation}) {
        Db db(creation);
        const std::vector<std::string> table_sql =
            db.rows("SELECT sql FROM sqlite_master WHERE name = 'sent_id_table'");
        // "A" and "a" would share a row if case were ignored, the long name exceeds the declared
        // 64 characters, and the quote in the last one would break a statement that had the name
        // pasted into its text.
        for (const std::string &s : {std::string("A"), std::string("a"), longer, std::string("it's; --")})
            EXPECT_EQ(jx_init_sent_id_table(db.get(), s.c_str()), 0) << s;
        EXPECT_EQ(jx_update_sent_id_table(db.get(), "A", 5), 0);
        EXPECT_EQ(jx_update_sent_id_table(db.get(), longer.c_str(), 6), 0);

        // A comparison that ignores case could return the 5 stored for "A" here instead of 0.
        int64_t got = -1;
        EXPECT_EQ(jx_get_sent_id_table(db.get(), "a", &got), 0);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(jx_get_sent_id_table(db.get(), "A", &got), 0);
        EXPECT_EQ(got, 5);
        EXPECT_EQ(jx_get_sent_id_table(db.get(), longer.c_str(), &got), 0);
        EXPECT_EQ(got, 6);
        EXPECT_EQ(sender_rows(db), (std::vector<std::string>{"A|5", "a|0", longer + "|6", "it's; --|0"}));
        if (*creation) EXPECT_EQ(db.rows("SELECT sql FROM sqlite_master WHERE name = 'sent_id_table'"), table_sql);
        EXPECT_EQ(logs(), Log{});
    }
}

TEST_F(SentIdTable, LastSentIdRoundTripsAllSixtyFourBits) {
    Db db;
    ASSERT_EQ(jx_init_sent_id_table(db.get(), "s"), 0);
    // 4294967296 + 7 cut to 32 bits would come back as 7. The closing 0 shows that a large value
    // can be replaced by zero.
    const int64_t values[] = {1, -1, 4294967296 + 7, -4294967296 - 7, INT64_MAX, INT64_MIN, 0};
    for (int64_t v : values) {
        EXPECT_EQ(jx_update_sent_id_table(db.get(), "s", v), 0);
        int64_t got = 12345;
        EXPECT_EQ(jx_get_sent_id_table(db.get(), "s", &got), 0);
        EXPECT_EQ(got, v);
        // A floating-point column value could not hold INT64_MAX exactly, so the storage type is
        // checked as well.
        EXPECT_EQ(db.rows("SELECT typeof(last_sent_id) FROM sent_id_table"), std::vector<std::string>{"integer"});
    }
    EXPECT_EQ(logs(), Log{});
}

TEST_F(SentIdTable, MissingRowsAndNullValues) {
    Db db(
        "CREATE TABLE sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT, sender_id TEXT,"
        " last_sent_id INTEGER); INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES"
        " ('x', 3), ('n', NULL);");
    // An update for a sender without a row is no failure and adds nothing.
    EXPECT_EQ(jx_update_sent_id_table(db.get(), "y", 9), 0);
    EXPECT_EQ(sender_rows(db), (std::vector<std::string>{"x|3", "n|NULL"}));
    EXPECT_EQ(logs(), Log{});

    // A missing row is an error and leaves the 77 alone, whereas a row holding NULL counts as
    // success and reads as 0.
    int64_t got = 77;
    EXPECT_EQ(jx_get_sent_id_table(db.get(), "y", &got), 1);
    EXPECT_EQ(got, 77);
    EXPECT_EQ(logs(), (Log{{JX_LOG_ERROR, "Getting last sent id failed: no more rows available\n"}}));

    EXPECT_EQ(jx_get_sent_id_table(db.get(), "n", &got), 0);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(logs(), Log{});
}

// Each failing call logs one line, returns 1, leaves the caller's value and
// the stored rows as they were.
TEST_F(SentIdTable, FailuresAreLoggedWithSqliteTextAndChangeNothing) {
    const std::string kTable =
        "CREATE TABLE sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " sender_id TEXT, last_sent_id INTEGER);"
        " INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES ('s', 3);";
    // 40 characters exceed the limit of 16 used below. That limit applies to strings and rows, not
    // to SQL text, so the statements still prepare and the bind is what fails.
    const std::string kLongSender(40, 's');
    enum Call { kInit, kUpdate, kGet };
    struct Case {
        const char *what;
        std::string setup;
        int length_limit;  // 0: SQLite's default
        Call call;
        std::string sender;
        std::string error;  // the line logged
    };
    // Each setup stops one particular step. A view satisfies IF NOT EXISTS, so only the insert
    // fails on it. RAISE(ABORT) lets a statement prepare and fails it while it runs; the insert
    // case needs the sender "new" because "s" already has a row. abs() of the smallest 64-bit
    // integer overflows, since its positive counterpart does not fit.
    const Case cases[] = {
        {"an index has the table's name", "CREATE TABLE t(x); CREATE INDEX sent_id_table ON t(x);", 0, kInit, "s",
         "Failed to create sent_id_table table in the database\n"},
        {"the table is a view", "CREATE VIEW sent_id_table AS SELECT 's' AS sender_id, 3 AS last_sent_id;", 0, kInit,
         "s", "Failed to prepare sent id table creation query: cannot modify sent_id_table because it is a view\n"},
        {"the insert is refused",
         kTable +
             "CREATE TRIGGER no_ins BEFORE INSERT ON sent_id_table BEGIN SELECT RAISE(ABORT, 'inserts refused'); END;",
         0, kInit, "new", "Inserting last sent id failed: inserts refused\n"},
        {"init: sender too long to bind", kTable, 16, kInit, kLongSender,
         "Error binding parameter in statement: string or blob too big\n"},
        {"update: no table", "", 0, kUpdate, "s", "Failed to prepare update statement: no such table: sent_id_table\n"},
        {"update: sender too long to bind", kTable, 16, kUpdate, kLongSender,
         "Error binding parameter in statement: string or blob too big\n"},
        {"the update is refused",
         kTable +
             "CREATE TRIGGER no_upd BEFORE UPDATE ON sent_id_table BEGIN SELECT RAISE(ABORT, 'updates refused'); END;",
         0, kUpdate, "s", "Updating last sent id failed: updates refused\n"},
        {"get: no table", "", 0, kGet, "s", "Failed to prepare select statement: no such table: sent_id_table\n"},
        {"get: sender too long to bind", kTable, 16, kGet, kLongSender,
         "Error binding parameter in statement: string or blob too big\n"},
        {"the select fails while stepping",
         "CREATE VIEW sent_id_table AS SELECT 's' AS sender_id, abs(-9223372036854775807 - 1) AS last_sent_id;", 0,
         kGet, "s", "Getting last sent id failed: integer overflow\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Db db(c.setup);
        // The snapshots are taken before the limit is lowered, because the schema text is longer
        // than 16 bytes.
        const std::vector<std::string> schema = db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
        // Rows are compared only for a real table: without one there is nothing to read, and the
        // views have no id column for sender_rows() to sort by.
        const std::vector<std::string> before =
            db.rows("SELECT * FROM sqlite_master WHERE type = 'table' AND name = 'sent_id_table'").empty()
                ? std::vector<std::string>{}
                : sender_rows(db);
        if (c.length_limit) sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, c.length_limit);

        int64_t value = 77;
        int rc = -1;
        switch (c.call) {
        case kInit: rc = jx_init_sent_id_table(db.get(), c.sender.c_str()); break;
        case kUpdate: rc = jx_update_sent_id_table(db.get(), c.sender.c_str(), 8); break;
        case kGet: rc = jx_get_sent_id_table(db.get(), c.sender.c_str(), &value); break;
        }
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(value, 77);
        EXPECT_EQ(logs(), (Log{{JX_LOG_ERROR, c.error}}));

        // Raised again so that the schema and rows can be read back for comparison.
        if (c.length_limit) sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, 1000000);
        EXPECT_EQ(db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY name"), schema);
        if (!before.empty()) EXPECT_EQ(sender_rows(db), before);
        // Every failure path has to finalize its statement, including those that end before the
        // first step.
        EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr) << "a statement was left unfinalized";
    }
}

// When the insert fails after the table was made, the table stays and a
// later call adds the row.
TEST_F(SentIdTable, RowMissingAfterAFailedInsertIsAddedLater) {
    Db db;
    // 1000 bytes leave room for the table's schema entry, so creation succeeds and only the
    // 2000-character sender is refused.
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, 1000);
    const std::string sender(2000, 'q');
    EXPECT_EQ(jx_init_sent_id_table(db.get(), sender.c_str()), 1);
    EXPECT_EQ(logs(), (Log{{JX_LOG_ERROR, "Error binding parameter in statement: string or blob too big\n"}}));
    EXPECT_EQ(sender_rows(db), std::vector<std::string>{});

    // With the higher limit the same sender can be bound, and init only has the row left to add.
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, 1000000);
    EXPECT_EQ(jx_init_sent_id_table(db.get(), sender.c_str()), 0);
    EXPECT_EQ(sender_rows(db), std::vector<std::string>{sender + "|0"});
}

}  // namespace
}  // namespace jx::test::store
