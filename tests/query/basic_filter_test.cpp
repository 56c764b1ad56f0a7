// The basic filter: a condition from the caller's formats with one
// placeholder per value, and the binding of every value by its own type.
#include <cstddef>

#include "descriptor.h"
#include "query_test_util.h"

namespace jx::test::query {
namespace {

// An option block of `count` boolean options, each set as given.
class Options {
  public:
    // One zeroed allocation holds the header and the records behind it, so the fields not set here
    // stay zero. An empty vector gives a bare header with a count of 0.
    explicit Options(std::vector<bool> set)
        : block_(static_cast<jx_option_block *>(
              std::calloc(1, sizeof(jx_option_block) + set.size() * sizeof(jx_option)))) {
        block_->count = static_cast<uint32_t>(set.size());
        for (size_t i = 0; i < set.size(); ++i) {
            block_->options[i].type = JX_OPTION_BOOLEAN;
            block_->options[i].value.boolean = set[i];
        }
    }
    // A copy of the plugin's own block, with opcua_filter_invert set as given.
    static Options plugin(bool invert) {
        // Only a starting object: its empty block is released when reset() takes over the copy
        // below.
        Options o({});
        const jx_option_block *from = opcua_plugin.options;
        size_t size = sizeof(jx_option_block) + from->count * sizeof(jx_option);
        o.block_.reset(static_cast<jx_option_block *>(std::malloc(size)));
        // A bytewise copy of header and records. Pointers inside the records still lead to the
        // plugin's own data, so the copy owns nothing but its own bytes.
        std::memcpy(o.block_.get(), from, size);
        // Written to the copy, so the plugin's own default stays as it is for the other tests.
        o.block_->options[OPCUA_OPTION_FILTER_INVERT].value.boolean = invert;
        return o;
    }
    // The block stays owned by this object; the pointer must not be used after the object is gone.
    jx_option_block *get() { return block_.get(); }

  private:
    Malloced<jx_option_block> block_;
};

using BasicFilter = LoggingTest;

// Numbers start at 3 and rise by one per child, whatever its type. The first child uses the first
// format and the others the later one, with nothing added between them: x, y and z with A%d and
// |B%d give A3|B4|B5. The closing bracket comes from prepare_query, even for an empty list, while
// the opening one is up to the caller's format.
TEST_F(BasicFilter, WritesEachTestFromTheFormats) {
    Options options({true, false});
    struct Case {
        const char *what;
        std::vector<Value> values;
        const char *first, *later;
        int32_t option_pos;
        const char *expected;
    } cases[] = {
        {"empty list", {}, "A%d", "B%d", -1, ")"},
        {"one child uses the first format", {str("x")}, "A%d", "B%d", -1, "A3)"},
        {"nothing between the tests", {str("x"), str("y"), str("z")}, "A%d", "|B%d", -1, "A3|B4|B5)"},
        {"every type takes a number",
         {i32(1), boolean(true), Value{BLOBMSG_TYPE_TABLE, "", 0, "t"}, i64(2)},
         "%d",
         ",%d",
         -1,
         "3,4,5,6)"},
        {"set option: NOT without blanks", {str("x"), str("y")}, "[%s:%d]", "[%s:%d]", 0, "[NOT:3][NOT:4])"},
        {"unset option: empty word", {str("x"), str("y")}, "[%s:%d]", "[%s:%d]", 1, "[:3][:4])"},
        {"a condition",
         {str("x"), str("y")},
         "( name %s LIKE ?%d",
         " OR name %s LIKE ?%d",
         0,
         "( name NOT LIKE ?3 OR name NOT LIKE ?4)"},
        {"empty list with an option", {}, "[%s:%d]", "[%s:%d]", 0, ")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        List list(c.values);
        // With position -1 the formats take only the number. From 0 up they take a word before it,
        // NOT or an empty one, chosen by the boolean option at that position.
        SqliteText text(prepare_query(list.holder(), c.first, c.later, c.option_pos, options.get()));
        EXPECT_EQ(text_or_null(text.get()), c.expected);
    }
    // Tables and booleans draw no message here; they are refused only when values are bound.
    EXPECT_EQ(logs(), Log{});
}

TEST_F(BasicFilter, ReadsTheInvertOptionOfThePluginBlock) {
    List list({str("x")});
    for (bool invert : {false, true}) {
        Options options = Options::plugin(invert);
        SqliteText text(prepare_query(list.holder(), "<%s>%d", "", OPCUA_OPTION_FILTER_INVERT, options.get()));
        EXPECT_EQ(text_or_null(text.get()), invert ? "<NOT>3)" : "<>3)");
    }
}

// Unreadable input gives a null condition and no log message. Positions count from 0, so with two
// options 1 is the last valid one and 2 is already refused.
TEST_F(BasicFilter, RefusesWhatItCannotRead) {
    Options options({true, true});
    List list({str("x")});
    blob_buf no_root{};
    struct Case {
        const char *what;
        blob_buf *holder;
        int32_t option_pos;
        jx_option_block *block;
    } cases[] = {
        {"null holder", nullptr, -1, options.get()},
        {"holder without a root", &no_root, -1, options.get()},
        {"position equal to the count", list.holder(), 2, options.get()},
        {"position past the count", list.holder(), INT32_MAX, options.get()},
        {"position without a block", list.holder(), 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(prepare_query(c.holder, "%s%d", "%s%d", c.option_pos, c.block), nullptr);
        Db db;
        Stmt stmt = db.prepare("SELECT ?3");
        // Binding takes no option position, so it is tried with the same holder whether or not the
        // position was valid.
        filters_to_query(c.holder, stmt.get());
        // Skipped for the readable list: only its position or block was wrong, and its "x" is
        // rightly bound to ?3.
        if (c.holder != list.holder()) EXPECT_EQ(row(stmt.get()), std::vector<std::string>{"NULL"});
    }
    // The last valid position and a negative one without a block are fine.
    EXPECT_TRUE(SqliteText(prepare_query(list.holder(), "%s%d", "", 1, options.get())));
    EXPECT_TRUE(SqliteText(prepare_query(list.holder(), "%d", "", -1, nullptr)));
    EXPECT_EQ(logs(), Log{});
}

// A refused child still uses up its number, which keeps the values in step with the placeholders
// prepare_query wrote. For "a", true and 5 the text goes to ?3, ?4 stays NULL and 5 goes to ?5.
TEST_F(BasicFilter, BindsEveryChildByItsOwnType) {
    struct Case {
        const char *what;
        std::vector<Value> values;
        std::vector<std::string> expected;  // ?3 .. ?6
        Log log;
    } cases[] = {
        {"empty list", {}, {"NULL", "NULL", "NULL", "NULL"}, {}},
        {"a refused type keeps its number",
         {str("a"), boolean(true), i32(5)},
         {"'a'", "NULL", "5", "NULL"},
         {kWrongType}},
        {"all four types",
         {i64(INT64_MIN), i16(-2), str("%'_\""), i32(0x12345678)},
         {"-9223372036854775808", "-2", "'%'_\"'", "305419896"},
         {}},
        {"raw bytes and containers",
         {Value{BLOBMSG_TYPE_UNSPEC, "", 0, nullptr}, Value{BLOBMSG_TYPE_ARRAY, "", 0, "a"}, str("z")},
         {"NULL", "NULL", "'z'", "NULL"},
         {kWrongType, kWrongType}},
        {"more values than placeholders",
         {str("a"), str("b"), str("c"), str("d"), boolean(false), i32(1)},
         {"'a'", "'b'", "'c'", "'d'"},
         {kWrongType, kBindError}},
    };
    Db db;
    Stmt stmt = db.prepare("SELECT ?3, ?4, ?5, ?6");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        List list(c.values);
        // The cases share one statement, and SQLite keeps bindings until they are replaced or
        // cleared. Without this a value from the case before could show up where NULL is expected.
        sqlite3_clear_bindings(stmt.get());
        filters_to_query(list.holder(), stmt.get());
        EXPECT_EQ(row(stmt.get()), c.expected);
        // The type is looked at before the number: in the last case the boolean at ?7 logs a wrong
        // type, while the integer at ?8 logs a bind error.
        EXPECT_EQ(logs(), c.log);
    }
}

// The patterns match O'Brien and, as LIKE ignores the case of ASCII letters, Pump_1: two of four
// records. Inverted, all four pass, because no record matches both patterns.
TEST_F(BasicFilter, ConditionAndBindingsFilterRecords) {
    Db db;
    fill_records(db, {"Boiler.Temp", "Pump_1", "O'Brien", "Valve"});
    List list({str("%'%"), str("pump%")});
    for (bool invert : {false, true}) {
        Options options({invert});
        SqliteText condition(
            prepare_query(list.holder(), "( name %s LIKE ?%d", " OR name %s LIKE ?%d", 0, options.get()));
        CText sql(jx_build_query("opcua_data", "SELECT COUNT(*) AS len FROM %s WHERE id > ?1 %s%s", condition.get()));
        Stmt count = db.prepare(sql.get());
        // Must come before the count. A placeholder left unbound is NULL, and a LIKE test against
        // NULL is never true.
        filters_to_query(list.holder(), count.get());
        // Inverted, the OR of NOT LIKE tests passes a record that misses any pattern.
        EXPECT_EQ(jx_count_rows(count.get(), 0), invert ? 4 : 2);
    }
    EXPECT_EQ(logs(), Log{});
}

}  // namespace
}  // namespace jx::test::query
