// Query text assembly and row counting.
#include <climits>

#include "query_test_util.h"
#include "temp_dir.h"

namespace jx::test::query {
namespace {

// Checks the text jx_build_query makes from a format, and the number jx_count_rows gets by running
// such a statement. The text cases compare strings and let SQLite prepare the usable ones. The
// counting cases mostly share five records and run one statement several times, so they also check
// that it is reset after a step and that its filter bindings survive.
constexpr const char *kCountFormat = "SELECT COUNT(*) AS len FROM %s WHERE id > ?1 %s%s";
// Here ?1 is the first id wanted, while the count format takes the last id to leave out. ?2 is the
// row limit, so filter placeholders begin at ?3 in both formats.
constexpr const char *kDataFormat =
    "SELECT *, length(data) AS len FROM %s WHERE id >= ?1 %s%s ORDER BY id ASC LIMIT ?2";

using BuildQuery = LoggingTest;

TEST_F(BuildQuery, FillsTableConnectiveAndFragment) {
    struct Case {
        const char *format;
        const char *fragment;
        const char *expected;
    } cases[] = {
        {kCountFormat, "( name LIKE ?3)", "SELECT COUNT(*) AS len FROM opcua_data WHERE id > ?1 AND ( name LIKE ?3)"},
        {kCountFormat, nullptr, "SELECT COUNT(*) AS len FROM opcua_data WHERE id > ?1 "},
        {kDataFormat, nullptr,
         "SELECT *, length(data) AS len FROM opcua_data WHERE id >= ?1  ORDER BY id ASC LIMIT ?2"},
        {kDataFormat, "( name NOT LIKE ?3 AND name NOT LIKE ?4)",
         "SELECT *, length(data) AS len FROM opcua_data WHERE id >= ?1 AND ( name NOT LIKE ?3 AND "
         "name NOT LIKE ?4) ORDER BY id ASC LIMIT ?2"},
        // Only a null fragment drops the connective.
        {kCountFormat, "", "SELECT COUNT(*) AS len FROM opcua_data WHERE id > ?1 AND "},
        {"[%s|%s|%s]", nullptr, "[opcua_data||]"},
    };
    Db db;
    // No records are needed, but the table must exist or SQLite would refuse to prepare the
    // queries.
    fill_records(db, {});
    for (const Case &c : cases) {
        SCOPED_TRACE(text_or_null(c.fragment));
        CText sql(jx_build_query("opcua_data", c.format, c.fragment));
        ASSERT_TRUE(sql);
        EXPECT_STREQ(sql.get(), c.expected);
        // Every real query form is one that SQLite accepts.
        if (c.format != kCountFormat && c.format != kDataFormat) continue;
        // An empty fragment leaves the text ending in AND, which SQLite cannot parse; only its
        // wording is checked.
        if (c.fragment && !*c.fragment) continue;
        EXPECT_TRUE(db.prepare(sql.get()));
    }
    EXPECT_EQ(logs(), Log{});
}

// The fragment is read again after the build: jx_build_query must neither change nor free it, as
// the caller still owns it.
TEST_F(BuildQuery, LeavesTheFragmentToTheCaller) {
    SqliteText fragment(jx_prepare_query_ext(1, 0, 0, "name", 3));
    CText sql(jx_build_query("t", kCountFormat, fragment.get()));
    ASSERT_TRUE(sql);
    EXPECT_STREQ(fragment.get(), "( name LIKE ?3)");
}

class CountRows : public LoggingTest {
  protected:
    void SetUp() override {
        LoggingTest::SetUp();
        fill_records(db, {"a", "b", "a", "c", "a"});
    }
    Db db;
};

// The comparison is strict: with ids 1 to 5, an id of 3 leaves records 4 and 5.
TEST_F(CountRows, CountsRecordsNewerThanTheId) {
    Stmt count = db.prepare("SELECT COUNT(*) AS len FROM opcua_data WHERE id > ?1 ");
    struct Case {
        int32_t id;
        int32_t expected;
    } cases[] = {{-1, 5}, {0, 5}, {3, 2}, {5, 0}, {INT32_MAX, 0}, {INT32_MIN, 5}};
    for (const Case &c : cases) {
        EXPECT_EQ(jx_count_rows(count.get(), c.id), c.expected) << c.id;
        // A statement that has returned a row stays busy until it is reset, and would hold its
        // read lock on the database meanwhile.
        EXPECT_FALSE(sqlite3_stmt_busy(count.get()));
    }
    EXPECT_EQ(logs(), Log{});
}

// Each count binds only ?1 anew and relies on the pattern in ?3 staying bound. The name "a" has
// ids 1, 3 and 5, so the counts after ids 0, 1 and 3 are 3, 2 and 1.
TEST_F(CountRows, FilterBindingsOutliveEveryReset) {
    SqliteText fragment(jx_prepare_query_ext(1, 0, 0, "name", 3));
    CText sql(jx_build_query("opcua_data", kCountFormat, fragment.get()));
    Stmt count = db.prepare(sql.get());
    {
        // The list is gone before the first count, so the statement must hold its own copy of the
        // pattern.
        List patterns({str("a")});
        jx_bind_query_ext(patterns.attr(), count.get(), 3, BLOBMSG_TYPE_STRING);
    }
    EXPECT_EQ(jx_count_rows(count.get(), 0), 3);
    EXPECT_EQ(jx_count_rows(count.get(), 1), 2);
    EXPECT_EQ(jx_count_rows(count.get(), 3), 1);
    EXPECT_EQ(jx_count_rows(count.get(), 0), 3);
}

TEST_F(CountRows, NoRowOrFailedStepCountsZeroAndResets) {
    const char *statements[] = {
        "SELECT COUNT(*) FROM opcua_data WHERE id > ?1 GROUP BY name HAVING 0",
        // abs() of the smallest integer fails at run time.
        "SELECT abs(-9223372036854775807 - 1) + ?1",
    };
    for (const char *sql : statements) {
        SCOPED_TRACE(sql);
        Stmt stmt = db.prepare(sql);
        // The second round shows that the statement can be run again after the empty or failed
        // step.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(jx_count_rows(stmt.get(), 0), 0);
            EXPECT_FALSE(sqlite3_stmt_busy(stmt.get()));
        }
    }
    EXPECT_EQ(logs(), Log{});
}

TEST_F(CountRows, BusyDatabaseCountsZeroThenRecovers) {
    TempDir dir;
    std::string path = dir.path("opcua.db");
    Db reader("", path);
    fill_records(reader, {"a", "b"});
    Stmt count = reader.prepare("SELECT COUNT(*) AS len FROM opcua_data WHERE id > ?1 ");
    // Opens a second connection to the same file and leaves its transaction open, so the reader's
    // step finds the database locked.
    Db writer("BEGIN EXCLUSIVE; INSERT INTO opcua_data (name) VALUES ('c');", path);
    EXPECT_EQ(jx_count_rows(count.get(), 0), 0);
    EXPECT_FALSE(sqlite3_stmt_busy(count.get()));
    writer.exec("COMMIT");
    // The same statement now sees the two old records and the committed one.
    EXPECT_EQ(jx_count_rows(count.get(), 0), 3);
    EXPECT_EQ(logs(), Log{});
}

// The statement has no ?1, so binding the id fails. The result is -1, which keeps this apart from
// the 0 of a failed step.
TEST_F(CountRows, FailedBindReturnsMinusOneWithoutStepping) {
    Stmt stmt = db.prepare("SELECT COUNT(*) FROM opcua_data");
    EXPECT_EQ(jx_count_rows(stmt.get(), 0), -1);
    // The run counter is still zero, which shows that the statement was never started.
    EXPECT_EQ(sqlite3_stmt_status(stmt.get(), SQLITE_STMTSTATUS_RUN, 0), 0);
    EXPECT_EQ(logs(), Log{kBindError});
}

}  // namespace
}  // namespace jx::test::query
