// Every byte of a blob the plugin hands over is written by the add that
// took it: the grower leaves added storage as realloc gives it, so a byte
// that no add writes would carry whatever the heap held. The same records
// are collected with added storage filled with 0x00 and with 0xa5; the
// blobs must be the same, byte for byte, in array and in object mode, with
// whichever blob layer the plugin is built on.
#include <string>
#include <vector>

#include "collection_fixture.h"

namespace {

// The fill of added storage while a case runs; negative: none. Counts the
// growths that consulted it, so that a build without the hook is seen.
int fill_byte = -1;
long fills = 0;

}  // namespace

extern "C" int jx_test_blob_grow_fill(void) {
    if (fill_byte >= 0) ++fills;
    return fill_byte;
}

namespace jx::test::collection {
namespace {

// Names and data of every length modulo 4 and around it, NULL ones, a size
// that says less or more than the data holds, and times whose date texts
// differ in length.
constexpr char kRecords[] =
    "INSERT INTO opcua_data(time, name, size, data) VALUES"
    "(0, 'a', 1, x'01'), (1, 'ab', 2, x'0102'), (-1, 'abc', 3, x'010203'), (86399, 'abcd', 4, x'01020304'),"
    "(1700000000, 'abcde', 5, x'0102030405'), (253402300799, '', 0, x''), (12, NULL, 2, x'0102'),"
    "(13, 'n', 2, NULL), (14, NULL, 0, NULL), (15, 'short size', 1, x'01020304050607'),"
    "(16, 'long size', 9, x'010203'), (17, 'seven77', 7, x'01020304050607'), (-62135596800, 'x', 3, x'ffffff');";

std::vector<std::vector<uint8_t>> drained(const std::string &db, const std::string &sender,
                                          const std::vector<std::pair<std::string, std::string>> &options, int fill) {
    fill_byte = fill;
    std::vector<std::vector<uint8_t>> out;
    Sender s(db, options, sender);
    for (int i = 0; i < 100; i++) {
        Call c = s.call();
        for (const auto &bytes : s.delivered()) out.push_back(bytes);
        if (c.result == JX_ROUTINE_NOTHING) break;
        s.status(0);
        if (c.result == JX_ROUTINE_DONE) break;
    }
    fill_byte = -1;
    return out;
}

TEST(BlobBytes, NoByteIsLeftAsTheGrowerFoundIt) {
    Database db(kRecords);
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
        {"array, all in one blob", {{"opcua_segments", "512"}}},
        {"array, three to a blob", {{"opcua_segments", "3"}}},
        {"object", {{"opcua_object", "1"}}},
    };
    int n = 0;
    for (const auto &[label, options] : cases) {
        SCOPED_TRACE(label);
        fills = 0;
        auto zeroed = drained(db.path(), "zeroed-" + std::to_string(n), options, 0x00);
        auto filled = drained(db.path(), "filled-" + std::to_string(n), options, 0xa5);
        n++;
        if (fills == 0) GTEST_SKIP() << "the plugin is built without its test hooks";
        ASSERT_FALSE(zeroed.empty());
        EXPECT_EQ(zeroed, filled);
    }
}

}  // namespace
}  // namespace jx::test::collection
