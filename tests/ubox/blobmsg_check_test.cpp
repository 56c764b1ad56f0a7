// Validation of single attributes and of containers. Every input sits in an
// allocation of exactly its size and is checked against that size, so a
// check that reads one byte too far fails under ASan.
#include <gtest/gtest.h>

#include <functional>

#include "ubox_test_util.h"

namespace jx::test::ubox {
namespace {

// Each hex text becomes an allocation of exactly its own length, and that same length is passed as
// the bound. The bounded check runs on all cases, the unbounded one where the stored length lies
// inside the allocation, and both must agree with valid.
TEST(BlobmsgCheck, SingleAttribute) {
    struct Case {
        const char *what;
        const char *bytes;
        bool name_required;
        bool valid;
    };
    // The first four bytes are big-endian: 0x80 marks the extended form, the low seven bits of
    // that byte are the id, and the other three bytes are the length, header included. "83 00 00
    // 0a 00 01 6b 00 61 00" is thus extended, id 3, 10 bytes long: namelen 1, "k" with its NUL,
    // then the payload "a" with its NUL. The name header is padded to a multiple of 4, so an
    // unnamed extended attribute needs 8 bytes before its payload starts.
    const Case cases[] = {
        {"fewer than 4 bytes available", "83 00 00", false, false},
        {"stored length 2", "03 00 00 02", false, false},
        {"stored length past what is available", "00 00 00 0c  00 00 00 05", false, false},
        {"extended STRING, raw length 4", "83 00 00 04", false, false},
        {"extended STRING, raw length 5", "83 00 00 05  00", false, false},
        {"raw length 6, namelen 0", "83 00 00 06  00 00", false, false},
        {"raw length 8, no payload", "83 00 00 08  00 00 00 00", false, false},
        {"raw length 9, payload NUL", "83 00 00 09  00 00 00 00  00", false, true},
        {"raw length 9, payload NUL, name required", "83 00 00 09  00 00 00 00  00", true, false},
        {"name header longer than the attribute", "83 00 00 08  00 04 6e 61", false, false},
        {"name not NUL-terminated", "83 00 00 0a  00 01 6b 78  61 00", false, false},
        {"name NUL-terminated", "83 00 00 0a  00 01 6b 00  61 00", true, true},
        {"INT32 with 3 bytes", "85 00 00 0b  00 01 6b 00  00 00 05", false, false},
        {"INT32 with 5 bytes", "85 00 00 0d  00 01 6b 00  00 00 00 05 00", false, false},
        {"INT32 with 4 bytes", "85 00 00 0c  00 01 6b 00  00 00 00 05", true, true},
        {"INT8 with 1 byte", "87 00 00 09  00 00 00 00  01", false, true},
        {"INT16 with 1 byte", "86 00 00 09  00 00 00 00  01", false, false},
        {"INT64 with 7 bytes", "84 00 00 0f  00 00 00 00  01 02 03 04  05 06 07", false, false},
        {"INT64 with 8 bytes", "84 00 00 10  00 00 00 00  01 02 03 04  05 06 07 08", false, true},
        {"DOUBLE with 7 bytes", "88 00 00 0f  00 00 00 00  01 02 03 04  05 06 07", false, false},
        {"DOUBLE with 9 bytes", "88 00 00 11  00 00 00 00  01 02 03 04  05 06 07 08  09", false, true},
        {"UNSPEC with no payload", "80 00 00 08  00 00 00 00", false, true},
        {"id 9", "89 00 00 09  00 00 00 00  00", false, false},
        {"non-extended INT32", "05 00 00 08  00 00 00 05", false, true},
        {"non-extended INT32, name required", "05 00 00 08  00 00 00 05", true, false},
        {"TABLE with a garbage child", "82 00 00 0c  00 00 00 00  ff ff ff ff", false, true},
        {"string whose last byte is nonzero", "83 00 00 0a  00 00 00 00  61 62", false, false},
        {"string with an embedded NUL", "83 00 00 0b  00 00 00 00  61 00 00", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ExactCopy in(hex(c.bytes));
        EXPECT_EQ(blobmsg_check_attr_len(in.attr(), c.name_required, in.size()), c.valid);
        // The unbounded form trusts the stored length; only ask where it fits.
        if (in.size() >= 4 && blob_raw_len(in.attr()) <= in.size()) {
            // Two cases do not get here: the 3-byte input, whose header cannot even be read, which
            // is why the size is tested first, and the one that stores length 12 in 8 bytes.
            EXPECT_EQ(blobmsg_check_attr(in.attr(), c.name_required), c.valid);
        }
    }
}

// A container built with the writers, copied to an exact allocation.
Bytes built(const std::function<void(blob_buf *)> &fill) {
    BlobBuf b;
    // Id 0 is just a wrapper: payload_of drops the root's 4-byte header, so the copy starts at
    // what fill wrote. The copy owns its bytes and outlives b.
    blob_buf_init(b.get(), 0);
    fill(b.get());
    return payload_of(b->head);  // the first child is the container under test
}

// Builds containers with the writers, adds malformed ones as raw hex, and checks four functions
// against one expected count. A count of 0 is a success and differs from -1, so the yes/no forms
// must accept an empty array.
TEST(BlobmsgCheck, Containers) {
    struct Case {
        const char *what;
        Bytes bytes;
        int type;
        int count;  // -1: rejected
    };
    // The array is named but its children are not, which arrays allow. It takes 44 bytes: 4 of
    // header, 4 for the padded name, and three children of 12.
    const Bytes ints = built([](blob_buf *b) {
        void *c = blobmsg_open_array(b, "a");
        for (uint32_t i = 0; i < 3; ++i) blobmsg_add_u32(b, nullptr, i);
        blobmsg_close_array(b, c);
    });
    // The table itself has no name and still passes: names are demanded of a table's children, not
    // of the container. The two children differ in type, so this one is checked with UNSPEC.
    const Bytes named = built([](blob_buf *b) {
        void *c = blobmsg_open_table(b, nullptr);
        blobmsg_add_string(b, "x", "1");
        blobmsg_add_u16(b, "y", 2);
        blobmsg_close_table(b, c);
    });
    // Both children are strings, matching the wanted type, so the missing name of the second is
    // the one reason to reject it.
    const Bytes unnamed = built([](blob_buf *b) {
        void *c = blobmsg_open_table(b, "t");
        blobmsg_add_string(b, "x", "1");
        blobmsg_add_string(b, nullptr, "2");
        blobmsg_close_table(b, c);
    });
    // The length 2 leaves out the NUL of "no", so that string ends in a nonzero byte. The valid
    // child before it shows that one bad child rejects the whole container instead of shortening
    // the count.
    const Bytes bad_child = built([](blob_buf *b) {
        void *c = blobmsg_open_array(b, nullptr);
        blobmsg_add_string(b, nullptr, "ok");
        blobmsg_add_field(b, BLOBMSG_TYPE_STRING, nullptr, "no", 2);
        blobmsg_close_array(b, c);
    });
    const Bytes empty = built([](blob_buf *b) { blobmsg_close_array(b, blobmsg_open_array(b, nullptr)); });
    // A valid attribute by itself; it is rejected for being neither an array nor a table.
    const Bytes scalar = built([](blob_buf *b) { blobmsg_add_string(b, "s", "v"); });
    // Loses its last 4 bytes while the header still says 44, so the stored length exceeds the 40
    // bytes available.
    Bytes truncated = ints;
    truncated.resize(truncated.size() - 4);

    // In the hex cases a child's padded length decides whether the walk reaches it. Length 10 pads
    // to 12, more than the 8 bytes left, so the count stays 0. Length 0 pads to 0 and ends the
    // walk, keeping the child counted before it. Length 2 pads to 4, which fits, so that child is
    // visited and fails its own check.
    const Case cases[] = {
        {"array, any type", ints, BLOBMSG_TYPE_UNSPEC, 3},
        {"array of the wanted type", ints, BLOBMSG_TYPE_INT32, 3},
        {"array of another type", ints, BLOBMSG_TYPE_STRING, -1},
        {"wanted type out of range", ints, 9, -1},
        {"table with named children", named, BLOBMSG_TYPE_UNSPEC, 2},
        {"table with an unnamed child", unnamed, BLOBMSG_TYPE_STRING, -1},
        {"invalid child", bad_child, BLOBMSG_TYPE_STRING, -1},
        {"empty array", empty, BLOBMSG_TYPE_INT32, 0},
        {"not a container", scalar, BLOBMSG_TYPE_UNSPEC, -1},
        {"container longer than what is available", truncated, BLOBMSG_TYPE_UNSPEC, -1},
        {"child overrunning its container is not visited", hex("81 00 00 10  00 00 00 00  83 00 00 0a  00 00 00 00"),
         BLOBMSG_TYPE_UNSPEC, 0},
        {"child with stored length 0 ends the walk",
         hex("81 00 00 18  00 00 00 00  83 00 00 0a  00 00 00 00  78 00 00 00  00 00 00 00"), BLOBMSG_TYPE_STRING, 1},
        {"child with stored length 2 is visited, and rejected", hex("81 00 00 0c  00 00 00 00  03 00 00 02"),
         BLOBMSG_TYPE_STRING, -1},
        {"trailing 2 bytes after a valid child",
         hex("81 00 00 16  00 00 00 00  83 00 00 0a  00 00 00 00  78 00 00 00  00 00"), BLOBMSG_TYPE_STRING, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ExactCopy in(c.bytes);
        EXPECT_EQ(blobmsg_check_array_len(in.attr(), c.type, in.size()), c.count);
        EXPECT_EQ(blobmsg_check_attr_list_len(in.attr(), c.type, in.size()), c.count >= 0);
        // Skips the truncated array alone: the unbounded forms would follow its stored length past
        // the allocation.
        if (blob_raw_len(in.attr()) <= in.size()) {
            EXPECT_EQ(blobmsg_check_array(in.attr(), c.type), c.count);
            EXPECT_EQ(blobmsg_check_attr_list(in.attr(), c.type), c.count >= 0);
        }
    }
}

// The plain root of a buffer counts as an unnamed container of its id.
TEST(BlobmsgCheck, PlainRoot) {
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_ARRAY), 0);
    blobmsg_add_string(b.get(), nullptr, "a");
    blobmsg_add_string(b.get(), nullptr, "b");
    // The root has a bare 4-byte header with no room for a name, so its children start right
    // behind it. It passes as a container, yet fails below as soon as a name is required.
    EXPECT_EQ(blobmsg_check_array(b->head, BLOBMSG_TYPE_STRING), 2);
    EXPECT_FALSE(blobmsg_check_attr(b->head, true));

    BlobBuf t;
    ASSERT_EQ(blobmsg_buf_init(t.get()), 0);
    blobmsg_add_string(t.get(), nullptr, "a");
    EXPECT_EQ(blobmsg_check_array(t->head, BLOBMSG_TYPE_UNSPEC), -1) << "tables need names";
}

// Here the data comes without any header, and the type and length are passed separately. "ab" with
// length 3 takes in the literal's NUL and is a valid string; with length 2 it is not, and length 0
// has no room for a terminator. BLOB_ATTR_LAST is the first id past the valid ones.
TEST(BlobCheck, RawTypes) {
    struct Case {
        int type;
        const char *data;
        unsigned len;
        bool valid;
    };
    const Case cases[] = {
        {BLOB_ATTR_UNSPEC, "", 0, true},        {BLOB_ATTR_BINARY, "ab", 2, true},
        {BLOB_ATTR_STRING, "", 0, false},       {BLOB_ATTR_STRING, "ab", 3, true},
        {BLOB_ATTR_STRING, "ab", 2, false},     {BLOB_ATTR_INT8, "a", 1, true},
        {BLOB_ATTR_INT16, "a", 1, false},       {BLOB_ATTR_INT32, "abcd", 4, true},
        {BLOB_ATTR_INT64, "abcdefgh", 8, true}, {BLOB_ATTR_DOUBLE, "abcdefgh", 8, true},
        {BLOB_ATTR_LAST, "", 0, false},
    };
    for (const Case &c : cases) EXPECT_EQ(blob_check_type(c.data, c.len, c.type), c.valid) << c.type << " " << c.len;
}

TEST(BlobCheck, NegativeTypesAreInvalid) {
    // GTEST_SKIP returns from the test body, so none of the calls below run against the system's
    // library.
    SKIP_WITH_SYSTEM_LIBUBOX("negative types index its tables out of bounds");
    EXPECT_FALSE(blob_check_type("", 0, -1));
    EXPECT_FALSE(blob_check_type("abcd", 4, INT32_MIN));
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_ARRAY), 0);
    // The array is empty, which gives 0 for a valid wanted type, so the -1 can come from the
    // negative type alone.
    EXPECT_EQ(blobmsg_check_array(b->head, -1), -1);
}

}  // namespace
}  // namespace jx::test::ubox
