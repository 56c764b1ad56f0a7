// Filter lists from outside: malformed children are checked before any of
// their value is read, are never bound, and keep the numbering of the
// well-formed ones. Lists sit in heap blocks of exactly their size, so that
// ASan reports any read past their end.
#include "query_test_util.h"

namespace jx::test::query {
namespace {

// Pairs a broken child with the type its neighbours in the list get, so each test can surround it
// with values that must still bind.
struct Malformed {
    const char *what;
    int type;     // the child's blob id: the type a well-formed twin has
    // Filled up to a multiple of four bytes even where the stored length is not, because the walk
    // steps by padded length and would otherwise start the next child at the wrong place.
    Bytes child;  // header and body, padded as the walk needs
};

// The third argument of raw_child is the stored length, which counts the 4-byte header but not the
// padding. "INT32 of 3 bytes" stores 11: 4 for the header, 4 for the empty name with its padding,
// 3 of value; the 0xff then fills the child to 12. Plain children have no name part, so their
// value follows the header directly.
const Malformed kMalformed[] = {
    {"no room for the name length", BLOBMSG_TYPE_STRING, raw_child(true, 3, 4, {})},
    {"stored length under the header", BLOBMSG_TYPE_STRING, raw_child(true, 3, 2, {})},
    {"name length cut short", BLOBMSG_TYPE_STRING, raw_child(true, 3, 5, {0xff, 0xff, 0xff, 0xff})},
    {"name longer than the child", BLOBMSG_TYPE_STRING, raw_child(true, 3, 8, {0x00, 0x64, 'a', 'b'})},
    {"name not terminated", BLOBMSG_TYPE_STRING, raw_child(true, 3, 12, {0x00, 0x03, 'a', 'b', 'c', 'x', 'y', 'z'})},
    {"string without payload", BLOBMSG_TYPE_STRING, raw_child(true, 3, 8, {0, 0, 0, 0})},
    {"string not terminated", BLOBMSG_TYPE_STRING, raw_child(true, 3, 12, {0, 0, 0, 0, 'a', 'b', 'c', 'd'})},
    {"string ending in its padding", BLOBMSG_TYPE_STRING, raw_child(true, 3, 10, {0, 0, 0, 0, 'a', 'b', 'c', 'd'})},
    {"plain string not terminated", BLOBMSG_TYPE_STRING, raw_child(false, 3, 8, {'a', 'b', 'c', 'd'})},
    {"INT64 of 4 bytes", BLOBMSG_TYPE_INT64, raw_child(true, 4, 12, {0, 0, 0, 0, 1, 2, 3, 4})},
    {"INT64 of 9 bytes", BLOBMSG_TYPE_INT64, raw_child(true, 4, 17, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0})},
    {"INT32 without payload", BLOBMSG_TYPE_INT32, raw_child(true, 5, 8, {0, 0, 0, 0})},
    {"INT32 of 3 bytes", BLOBMSG_TYPE_INT32, raw_child(true, 5, 11, {0, 0, 0, 0, 1, 2, 3, 0xff})},
    {"INT32 of 5 bytes", BLOBMSG_TYPE_INT32, raw_child(true, 5, 13, {0, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0})},
    {"plain INT32 of 2 bytes", BLOBMSG_TYPE_INT32, raw_child(false, 5, 6, {1, 2, 0, 0})},
    {"INT16 without payload", BLOBMSG_TYPE_INT16, raw_child(true, 6, 8, {0, 0, 0, 0})},
    {"INT16 of 4 bytes", BLOBMSG_TYPE_INT16, raw_child(true, 6, 12, {0, 0, 0, 0, 1, 2, 3, 4})},
};

// Two well-formed values of a type, and how they read back.
struct Twins {
    Value first, second;
    std::string first_text, second_text;
};

// The values expose wrong decoding: -2 needs its sign kept, and 0x12345678 reads as 305419896 only
// with its bytes in the right order. INT16 takes the default branch, so a new type in the table
// needs its own case.
Twins twins(int type) {
    switch (type) {
    case BLOBMSG_TYPE_STRING: return {str("a"), str("b"), "'a'", "'b'"};
    case BLOBMSG_TYPE_INT64: return {i64(-2), i64(INT64_MIN), "-2", "-9223372036854775808"};
    case BLOBMSG_TYPE_INT32: return {i32(-2), i32(0x12345678), "-2", "305419896"};
    default: return {i16(-2), i16(INT16_MAX), "-2", "32767"};
    }
}

class MalformedList : public LoggingTest {
  protected:
    Db db;
    // Filter parameters start at ?3, and a SELECT without a table yields exactly one row, which
    // row() requires.
    Stmt stmt = db.prepare("SELECT ?3, ?4, ?5");

    // Both binders on one list; each must bind `expected` and log `log`.
    void bind_both(Exact &list, int wanted, const std::vector<std::string> &expected, const Log &log) {
        sqlite3_clear_bindings(stmt.get());
        jx_bind_query_ext(list.attr(), stmt.get(), 3, wanted);
        EXPECT_EQ(row(stmt.get()), expected) << "jx_bind_query_ext";
        EXPECT_EQ(logs(), log) << "jx_bind_query_ext";
        // Resetting a statement keeps its bindings, so without this the values from the first
        // binder would hide whatever the second fails to bind.
        sqlite3_clear_bindings(stmt.get());
        // Takes no wanted type, unlike the call above, so both can agree only on lists whose
        // visited children all have type `wanted`.
        filters_to_query(list.holder(), stmt.get());
        EXPECT_EQ(row(stmt.get()), expected) << "filters_to_query";
        EXPECT_EQ(logs(), log) << "filters_to_query";
    }
};

TEST_F(MalformedList, ChildIsNotBoundButKeepsItsNumber) {
    for (const Malformed &m : kMalformed) {
        SCOPED_TRACE(m.what);
        Twins t = twins(m.type);
        Exact list(list_bytes({encode(t.first), m.child, encode(t.second)}));
        // The broken child uses up ?4, so the second twin lands in ?5. The text below must count
        // the same way, or placeholders and values would drift apart.
        bind_both(list, m.type, {t.first_text, "NULL", t.second_text}, {kBindError});
        SqliteText text(prepare_query(list.holder(), "?%d", ",?%d", -1, nullptr));
        EXPECT_EQ(text_or_null(text.get()), "?3,?4,?5)");
    }
}

TEST_F(MalformedList, LastChildIsReadNoFurtherThanTheList) {
    for (const Malformed &m : kMalformed) {
        SCOPED_TRACE(m.what);
        Twins t = twins(m.type);
        // With the broken child last, the heap block ends right behind it. In the previous test an
        // overlong read could land in the second twin and go unnoticed; here, the 100-byte name
        // leads straight out of the block.
        Exact list(list_bytes({encode(t.first), m.child}));
        bind_both(list, m.type, {t.first_text, "NULL", "NULL"}, {kBindError});
    }
}

TEST_F(MalformedList, ChildOfAnotherTypeIsSkippedUnread) {
    for (const Malformed &m : kMalformed) {
        // Strings are the wanted type here, so a malformed string would be checked and reported
        // instead of skipped.
        if (m.type == BLOBMSG_TYPE_STRING) continue;
        SCOPED_TRACE(m.what);
        Exact list(list_bytes({encode(str("a")), m.child, encode(str("b"))}));
        jx_bind_query_ext(list.attr(), stmt.get(), 3, BLOBMSG_TYPE_STRING);
        // A child of another type takes no number in this binder: 'b' moves up to ?4, whereas a
        // malformed child of the wanted type would have left a gap there.
        EXPECT_EQ(row(stmt.get()), (std::vector<std::string>{"'a'", "'b'", "NULL"}));
        // An empty log shows that the type is compared before the lengths are checked.
        EXPECT_EQ(logs(), Log{});
        sqlite3_clear_bindings(stmt.get());
    }
}

// Where the walk ends; what it never visits takes no number.
TEST_F(MalformedList, WalkStopsWhereTheLengthsSay) {
    // Where b follows the stopping point, a walk that went on would show 'b' in the row or a ?4 in
    // the text.
    const Bytes a = encode(str("a")), b = encode(str("b"));
    struct Case {
        const char *what;
        Bytes list;
        std::vector<std::string> expected;
        const char *text;
    } cases[] = {
        {"a child of stored length 0", list_bytes({a, raw_child(true, 3, 0, {}), b}), {"'a'", "NULL", "NULL"}, "?3)"},
        {"a child longer than the rest",
         list_bytes({a, raw_child(true, 3, 64, {0, 0, 0, 0})}),
         {"'a'", "NULL", "NULL"},
         "?3)"},
        {"fewer than 4 bytes left", list_bytes({a, {0x83, 0x00}}), {"'a'", "NULL", "NULL"}, "?3)"},
        {"trailing bytes outside the root",
         [&] {
             // The root's length is fixed here for a alone; appending b afterwards leaves it
             // unchanged, so b lies in the block but outside the list.
             Bytes l = list_bytes({a});
             l.insert(l.end(), b.begin(), b.end());
             return l;
         }(),
         {"'a'", "NULL", "NULL"},
         "?3)"},
        {"root of stored length 0", raw_child(false, 0, 0, {}), {"NULL", "NULL", "NULL"}, ")"},
        {"root of stored length 3", raw_child(false, 0, 3, {}), {"NULL", "NULL", "NULL"}, ")"},
        {"root without children", raw_child(false, 0, 4, {}), {"NULL", "NULL", "NULL"}, ")"},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Exact list(c.list);
        // Ending the walk early is silent, so no log line is expected, unlike the one error for a
        // malformed child that is visited.
        bind_both(list, BLOBMSG_TYPE_STRING, c.expected, {});
        SqliteText text(prepare_query(list.holder(), "?%d", ",?%d", -1, nullptr));
        EXPECT_EQ(text_or_null(text.get()), c.text);
    }
}

}  // namespace
}  // namespace jx::test::query
