// The LIKE filter clause: its text, the binding of a filter list to it, and
// both together on records in a real database.
#include <climits>

#include "query_test_util.h"

namespace jx::test::query {
namespace {

using FilterClause = LoggingTest;

// Follows the LIKE filter from its text to the records it selects. The first test compares the
// text of jx_prepare_query_ext; the next ones bind lists with jx_bind_query_ext and read the
// placeholders back; the last ones join both through jx_build_query and run the queries on real
// records. Text and binding must agree on the numbers: the text names consecutive placeholders
// from a first number, and the binder hands out the same numbers in list order. A placeholder left
// without a value is NULL.
TEST_F(FilterClause, WritesOneNumberedTestPerCount) {
    struct Case {
        uint32_t count, op_index;
        int invert;
        uint32_t first;
        const char *expected;  // null: no fragment
    } cases[] = {
        {1, 0, 0, 3, "( name LIKE ?3)"},
        {2, 0, 0, 3, "( name LIKE ?3 OR name LIKE ?4)"},
        {3, 0, 0, 3, "( name LIKE ?3 OR name LIKE ?4 OR name LIKE ?5)"},
        {1, 1, 1, 3, "( name NOT LIKE ?3)"},
        {2, 1, 1, 3, "( name NOT LIKE ?3 AND name NOT LIKE ?4)"},
        {2, 0, 1, 3, "( name NOT LIKE ?3 OR name NOT LIKE ?4)"},
        {2, 1, 0, 3, "( name LIKE ?3 AND name LIKE ?4)"},
        {1, 0, -7, 3, "( name NOT LIKE ?3)"},
        {2, 0, 0, 9, "( name LIKE ?9 OR name LIKE ?10)"},
        {1, 0, 0, 4000000000u, "( name LIKE ?4000000000)"},
        {0, 0, 0, 3, nullptr},
        {0, 1, 1, 3, nullptr},
        {1, 2, 0, 3, nullptr},
        {3, 7, 1, 3, nullptr},
        {1, UINT32_MAX, 0, 3, nullptr},  // a negative index, seen unsigned
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " " << c.op_index << " " << c.invert);
        // Operator index 0 joins the tests with OR and 1 with AND; a larger index, or a count of
        // 0, gives no fragment. Invert counts as a truth value, so -7 also writes NOT. The first
        // number is printed unsigned, which keeps 4000000000 from turning negative.
        SqliteText fragment(jx_prepare_query_ext(c.count, c.op_index, c.invert, "name", c.first));
        EXPECT_EQ(text_or_null(fragment.get()), text_or_null(c.expected));
    }
    EXPECT_EQ(logs(), Log{});
}

class BindQueryExt : public LoggingTest {
  protected:
    Db db;
    // Selecting the bare placeholders makes the result row show exactly what is bound to each. The
    // statement is declared after the database because its initializer uses it, and so it is also
    // destroyed first.
    Stmt stmt = db.prepare("SELECT ?1, ?2, ?3, ?4, ?5, ?6");
};

// A child of another type is skipped and takes no number, unlike in filters_to_query. With "a", 7
// and "b" from ?3, wanting strings, "b" lands in ?4. A child of the wanted type takes its number
// even when the binding fails: from -1, the numbers -1 and 0 are refused and the third value
// reaches ?1.
TEST_F(BindQueryExt, BindsChildrenOfTheWantedTypeInOrder) {
    struct Case {
        const char *what;
        std::vector<Value> values;
        int32_t first;
        int wanted;
        std::vector<std::string> expected;  // ?1 .. ?6
        Log log;
    } cases[] = {
        {"empty list", {}, 3, BLOBMSG_TYPE_STRING, {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}, {}},
        {"other types take no number",
         {str("a"), i32(7), str("b")},
         3,
         BLOBMSG_TYPE_STRING,
         {"NULL", "NULL", "'a'", "'b'", "NULL", "NULL"},
         {}},
        {"only the wanted integers",
         {str("a"), i32(7), i64(8), i32(9)},
         1,
         BLOBMSG_TYPE_INT32,
         {"7", "9", "NULL", "NULL", "NULL", "NULL"},
         {}},
        {"names are ignored",
         {str("50% 'x' _", "pattern"), str("", "n")},
         5,
         BLOBMSG_TYPE_STRING,
         {"NULL", "NULL", "NULL", "NULL", "'50% 'x' _'", "''"},
         {}},
        {"signed 64-bit",
         {i64(-2), i64(INT64_MIN), i64(INT64_MAX), i64(0x123456789abcdef0)},
         3,
         BLOBMSG_TYPE_INT64,
         {"NULL", "NULL", "-2", "-9223372036854775808", "9223372036854775807", "1311768467463790320"},
         {}},
        {"signed 32-bit",
         {i32(-2), i32(0x12345678), i32(INT32_MIN), i32(INT32_MAX)},
         3,
         BLOBMSG_TYPE_INT32,
         {"NULL", "NULL", "-2", "305419896", "-2147483648", "2147483647"},
         {}},
        {"16-bit, sign-extended",
         {i16(-2), i16(0x1234), i16(INT16_MIN), i16(INT16_MAX)},
         3,
         BLOBMSG_TYPE_INT16,
         {"NULL", "NULL", "-2", "4660", "-32768", "32767"},
         {}},
        {"more values than placeholders",
         {str("a"), str("b"), str("c"), str("d"), str("e")},
         3,
         BLOBMSG_TYPE_STRING,
         {"NULL", "NULL", "'a'", "'b'", "'c'", "'d'"},
         {kBindError}},
        {"numbers below the first placeholder fail",
         {str("a"), str("b"), str("c")},
         -1,
         BLOBMSG_TYPE_STRING,
         {"'c'", "NULL", "NULL", "NULL", "NULL", "NULL"},
         {kBindError, kBindError}},
        {"a type that cannot be bound still counts",
         {boolean(true), str("a"), boolean(false)},
         3,
         BLOBMSG_TYPE_BOOL,
         {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL"},
         {kWrongType, kWrongType}},
        {"containers and raw bytes are refused too",
         {Value{BLOBMSG_TYPE_TABLE, "", 0, "t"}, str("a")},
         3,
         BLOBMSG_TYPE_TABLE,
         {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL"},
         {kWrongType}},
        {"a wanted type no child has", {str("a"), i32(1)}, 3, 99, {"NULL", "NULL", "NULL", "NULL", "NULL", "NULL"}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        List list(c.values);
        // The cases share the fixture's statement, so values from the case before must be dropped
        // first.
        sqlite3_clear_bindings(stmt.get());
        jx_bind_query_ext(list.attr(), stmt.get(), c.first, c.wanted);
        EXPECT_EQ(row(stmt.get()), c.expected);
        // One message per failed child, and a failure does not end the loop: five strings from ?3
        // fill four placeholders, and only the fifth logs an error.
        EXPECT_EQ(logs(), c.log);
    }
}

// The 42 bound beforehand must survive: a null list leaves existing bindings alone instead of
// clearing them.
TEST_F(BindQueryExt, NullListBindsNothing) {
    sqlite3_bind_int(stmt.get(), 3, 42);
    jx_bind_query_ext(nullptr, stmt.get(), 3, BLOBMSG_TYPE_STRING);
    EXPECT_EQ(row(stmt.get()), (std::vector<std::string>{"NULL", "NULL", "42", "NULL", "NULL", "NULL"}));
    EXPECT_EQ(logs(), Log{});
}

TEST_F(BindQueryExt, NumbersPastTheLargestParameterFail) {
    List list({i32(1), i32(2)});
    // The first child takes the largest 32-bit number, far beyond what SQLite allows for a
    // parameter. The second is one past the range of the type, and it must fail as well.
    jx_bind_query_ext(list.attr(), stmt.get(), INT32_MAX, BLOBMSG_TYPE_INT32);
    EXPECT_EQ(logs(), (Log{kBindError, kBindError}));
    // A number that wrapped round would have bound a low placeholder.
    EXPECT_EQ(row(stmt.get()), (std::vector<std::string>(6, "NULL")));
}

TEST_F(BindQueryExt, BoundTextOutlivesTheList) {
    List list({str("kept")});
    jx_bind_query_ext(list.attr(), stmt.get(), 1, BLOBMSG_TYPE_STRING);
    // The list is freed before the statement runs. Text that was bound by pointer alone would now
    // be read from released memory.
    list.free_now();
    EXPECT_EQ(row(stmt.get())[0], "'kept'");
}

// Name filters on records, as the collection routine builds and binds them:
// operator index and invert both follow the invert option.
class NameFilter : public LoggingTest {
  protected:
    void SetUp() override {
        LoggingTest::SetUp();
        // The names hold quotes, a percent sign and an underscore, which mean something in SQL
        // text or in a LIKE pattern but are plain characters in a stored value.
        fill_records(db, {"Boiler.Temp", "boiler.pressure", "Pump_1", "Pump11", "O'Brien", "say \"hi\"", "50% load",
                          "50 load", "x' OR '1'='1"});
    }

    // The names a data query returns, checked against the count query.
    std::vector<std::string> select(const std::vector<std::string> &patterns, bool invert, uint32_t count) {
        // Plain filters join with OR, inverted ones with AND, so an inverted filter passes only
        // records that miss every pattern. With OR, missing a single one would be enough. Numbers
        // start at 3 because the data query uses ?1 and ?2 itself.
        SqliteText fragment(jx_prepare_query_ext(count, invert, invert, "name", 3));
        EXPECT_TRUE(fragment);
        CText data_sql(jx_build_query("opcua_data", "SELECT name FROM %s WHERE id >= ?1 %s%s ORDER BY id ASC LIMIT ?2",
                                      fragment.get()));
        CText count_sql(
            jx_build_query("opcua_data", "SELECT COUNT(*) AS len FROM %s WHERE id > ?1 %s%s", fragment.get()));
        Stmt data = db.prepare(data_sql.get());
        Stmt counter = db.prepare(count_sql.get());
        std::vector<Value> values;
        values.reserve(patterns.size());
        for (const std::string &p : patterns) values.push_back(str(p));
        List list(values);
        // Bindings belong to one statement, so the same list is bound to each of the two.
        jx_bind_query_ext(list.attr(), data.get(), 3, BLOBMSG_TYPE_STRING);
        jx_bind_query_ext(list.attr(), counter.get(), 3, BLOBMSG_TYPE_STRING);

        // The data query includes the id it is given and the count query excludes it. Ids start at
        // 1, so 0 makes both cover the whole table.
        sqlite3_bind_int(data.get(), 1, 0);
        // Well above the nine records, so the limit cannot cut the result and make it differ from
        // the count.
        sqlite3_bind_int(data.get(), 2, 100);
        std::vector<std::string> names;
        while (sqlite3_step(data.get()) == SQLITE_ROW)
            names.push_back(reinterpret_cast<const char *>(sqlite3_column_text(data.get(), 0)));
        // Both queries use the same fragment and patterns, so the count must equal the number of
        // names read.
        EXPECT_EQ(jx_count_rows(counter.get(), 0), static_cast<int32_t>(names.size()));
        return names;
    }

    Db db;
};

// An underscore in a pattern matches any one character, so Pump_1 finds Pump11 too, and 50% finds
// both names that begin with 50. Quotes and SQL words inside a pattern stay part of the value: "'
// OR 1=1 --" matches no record.
TEST_F(NameFilter, PatternsMatchAsBoundLikeValues) {
    using Names = std::vector<std::string>;
    struct Case {
        Names patterns;
        bool invert;
        uint32_t count;  // 0: one test per pattern
        Names expected;
    } cases[] = {
        {{"Boiler%"}, false, 0, {"Boiler.Temp", "boiler.pressure"}},
        {{"BOILER.TEMP"}, false, 0, {"Boiler.Temp"}},
        {{"Pump_1"}, false, 0, {"Pump_1", "Pump11"}},
        {{"50%"}, false, 0, {"50% load", "50 load"}},
        {{"%'%"}, false, 0, {"O'Brien", "x' OR '1'='1"}},
        {{"%\"%"}, false, 0, {"say \"hi\""}},
        {{"x' OR '1'='1"}, false, 0, {"x' OR '1'='1"}},
        {{"' OR 1=1 --"}, false, 0, {}},
        {{"%.%", "Pump%"}, false, 0, {"Boiler.Temp", "boiler.pressure", "Pump_1", "Pump11"}},
        {{"boiler%", "pump%"}, true, 0, {"O'Brien", "say \"hi\"", "50% load", "50 load", "x' OR '1'='1"}},
        {{"%"}, true, 0, {}},
        {{"nothing"},
         true,
         0,
         {"Boiler.Temp", "boiler.pressure", "Pump_1", "Pump11", "O'Brien", "say \"hi\"", "50% load", "50 load",
          "x' OR '1'='1"}},
        // More tests than patterns: the unbound ones are NULL, never true.
        {{"Pump1%"}, false, 2, {"Pump11"}},
        {{"Pump1%"}, true, 2, {}},
    };
    for (const Case &c : cases) {
        // Reads the first pattern, so each case needs at least one.
        SCOPED_TRACE(testing::Message() << c.patterns.front() << (c.invert ? " inverted" : ""));
        // A count above the number of patterns leaves placeholders unbound. With Pump1% and a
        // count of 2, the OR still passes Pump11 through its first test, while the inverted AND
        // with a NULL test can pass nothing.
        EXPECT_EQ(select(c.patterns, c.invert, c.count ? c.count : static_cast<uint32_t>(c.patterns.size())),
                  c.expected);
    }
    EXPECT_EQ(logs(), Log{});
}

}  // namespace
}  // namespace jx::test::query
