// The bytes the writers produce and what the readers make of them.
#include <cstddef>
#include <functional>

#include "ubox_test_util.h"

namespace jx::test::ubox {
namespace {

// Both structs cross the boundary to the host as they are.
static_assert(sizeof(blob_attr) == 4 && alignof(blob_attr) == 1, "blob_attr is one packed word");
// The two bytes hold only the name length. The name's characters follow directly, so a header with
// a name of n characters takes 2 + n + 1 bytes, rounded up to 4.
static_assert(sizeof(blobmsg_hdr) == 2, "blobmsg_hdr is packed");
static_assert(offsetof(blob_buf, head) == 0, "blob_buf layout");
static_assert(offsetof(blob_buf, grow) == sizeof(void *), "blob_buf layout");
static_assert(offsetof(blob_buf, buflen) == 2 * sizeof(void *), "blob_buf layout");
// With 8-byte pointers, buflen sits at 16 and alignment moves buf up to 24; with 4-byte pointers,
// buf follows at 12 without a gap.
static_assert(offsetof(blob_buf, buf) == (sizeof(void *) == 8 ? 24 : 12), "blob_buf layout");
static_assert(sizeof(blob_buf) == (sizeof(void *) == 8 ? 32 : 16), "blob_buf layout");

TEST(BlobmsgBuild, WorkedExampleBytesForBothRoots) {
    // Lengths count the header but not the trailing padding. The "name" child is 4 + 8 (2 + 4 +
    // NUL, padded) + 3 = 15 = 0x0f and occupies 16 bytes; "size" is 4 + 8 + 4 = 16. The unnamed
    // table is 4 + 4 + 16 + 16 = 40 = 0x28.
    const char *children =
        "82 00 00 28  00 00 00 00"
        "83 00 00 0f  00 04 6e 61  6d 65 00 00  61 62 00 00"
        "85 00 00 10  00 04 73 69  7a 65 00 00  00 00 00 05";
    // The root's id changes only the first byte of the buffer, so both rounds share the same
    // expected children.
    for (int id : {1, 0}) {
        SCOPED_TRACE(id);
        BlobBuf b;
        ASSERT_EQ(blob_buf_init(b.get(), id), 0);
        void *c = blobmsg_open_table(b.get(), nullptr);
        // The result is a cookie and must not be dereferenced: the enclosing container's offset in
        // the buffer plus a constant. An offset survives a reallocation, and the constant keeps it
        // non-null even for the root at offset 0, as here.
        EXPECT_EQ(c, reinterpret_cast<void *>(uintptr_t{0x01234567}));
        ASSERT_EQ(blobmsg_add_string(b.get(), "name", "ab"), 0);
        ASSERT_EQ(blobmsg_add_u32(b.get(), "size", 5), 0);
        blobmsg_close_table(b.get(), c);

        // While the table was open, head pointed at it. Closing must bring head back to the root,
        // or the lengths and bytes below would be those of the table.
        EXPECT_EQ(static_cast<void *>(b->head), b->buf);
        EXPECT_EQ(b->buflen, 256);
        EXPECT_EQ(blob_pad_len(b->head), 44u);
        const Bytes root = id ? hex("01 00 00 2c") : hex("00 00 00 2c");
        Bytes expected = root;
        Bytes rest = hex(children);
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(dump(bytes_of(b->head)), dump(expected));

        blob_attr *table = static_cast<blob_attr *>(blob_data(b->head));
        EXPECT_TRUE(blobmsg_check_attr(table, false));
        // With true, the check demands a non-empty name, which this table lacks because it was
        // opened with a null one. Its two children have names and pass the same check below.
        EXPECT_FALSE(blobmsg_check_attr(table, true));
        size_t rem;
        blob_attr *child;
        int seen = 0;
        blobmsg_for_each_attr(child, table, rem) {
            EXPECT_TRUE(blobmsg_check_attr(child, true));
            ++seen;
        }
        EXPECT_EQ(seen, 2);
    }
}

// One appended value per row, against the bytes it must add to the root.
TEST(BlobmsgBuild, ValueEncodings) {
    struct Case {
        const char *what;
        // The writers report success differently: blobmsg_add_* return 0, while blob_put* and the
        // open calls return a non-null value. Each lambda reduces this to one bool.
        std::function<bool(blob_buf *)> add;  // true on success
        const char *bytes;
    };
    // A complete attribute of 10 bytes, named "q", with payload ff fe and two bytes of padding.
    // The cast needs no alignment because blob_attr has alignment 1. The copy must reproduce type,
    // name and payload exactly.
    const blob_attr *copy_src = reinterpret_cast<const blob_attr *>("\x86\x00\x00\x0a\x00\x01q\x00\xff\xfe\x00\x00");
    const Case cases[] = {
        {"u8", [](blob_buf *b) { return blobmsg_add_u8(b, "a", 0x7f) == 0; }, "87 00 00 09  00 01 61 00  7f 00 00 00"},
        {"u16", [](blob_buf *b) { return blobmsg_add_u16(b, "a", 0x1234) == 0; },
         "86 00 00 0a  00 01 61 00  12 34 00 00"},
        {"u32", [](blob_buf *b) { return blobmsg_add_u32(b, "a", 0x12345678) == 0; },
         "85 00 00 0c  00 01 61 00  12 34 56 78"},
        {"u64", [](blob_buf *b) { return blobmsg_add_u64(b, "a", 0x0102030405060708ull) == 0; },
         "84 00 00 10  00 01 61 00  01 02 03 04  05 06 07 08"},
        {"double", [](blob_buf *b) { return blobmsg_add_double(b, "a", 1.5) == 0; },
         "88 00 00 10  00 01 61 00  3f f8 00 00  00 00 00 00"},
        {"string, NULL name", [](blob_buf *b) { return blobmsg_add_string(b, nullptr, "hi") == 0; },
         "83 00 00 0b  00 00 00 00  68 69 00 00"},
        {"empty name", [](blob_buf *b) { return blobmsg_add_field(b, 3, "", "hi", 3) == 0; },
         "83 00 00 0b  00 00 00 00  68 69 00 00"},
        {"name fills the header", [](blob_buf *b) { return blobmsg_add_field(b, 3, "abcde", "x", 2) == 0; },
         "83 00 00 0e  00 05 61 62  63 64 65 00  78 00 00 00"},
        {"name needs padding", [](blob_buf *b) { return blobmsg_add_field(b, 3, "ab", "x", 2) == 0; },
         "83 00 00 0e  00 02 61 62  00 00 00 00  78 00 00 00"},
        {"no payload, type unchecked", [](blob_buf *b) { return blobmsg_add_field(b, 0x55, "a", "zz", 0) == 0; },
         "d5 00 00 08  00 01 61 00"},
        {"empty named array",
         [](blob_buf *b) {
             void *c = blobmsg_open_array(b, "l");
             blobmsg_close_array(b, c);
             return c != nullptr;
         },
         "81 00 00 08  00 01 6c 00"},
        {"copied value",
         [copy_src](blob_buf *b) { return blobmsg_add_blob(b, const_cast<blob_attr *>(copy_src)) == 0; },
         "86 00 00 0a  00 01 71 00  ff fe 00 00"},
        {"blob u8", [](blob_buf *b) { return blob_put_u8(b, 4, 0xab) != nullptr; }, "04 00 00 05  ab 00 00 00"},
        {"blob u16", [](blob_buf *b) { return blob_put_u16(b, 5, 0x1234) != nullptr; }, "05 00 00 06  12 34 00 00"},
        {"blob u32", [](blob_buf *b) { return blob_put_int32(b, 6, 0x01020304) != nullptr; },
         "06 00 00 08  01 02 03 04"},
        {"blob u64", [](blob_buf *b) { return blob_put_u64(b, 7, 0x0102030405060708ull) != nullptr; },
         "07 00 00 0c  01 02 03 04  05 06 07 08"},
        {"blob string", [](blob_buf *b) { return blob_put_string(b, 3, "ab") != nullptr; }, "03 00 00 07  61 62 00 00"},
        {"blob id masked to 7 bits", [](blob_buf *b) { return blob_put(b, 0x85, nullptr, 0) != nullptr; },
         "05 00 00 04"},
        {"blob nest",
         [](blob_buf *b) {
             // blob_nest_start writes a plain container without a name header, so the length is 4
             // for the container plus 8 for the padded u8, which makes 12.
             void *c = blob_nest_start(b, 1);
             blob_put_u8(b, 4, 1);
             blob_nest_end(b, c);
             return c != nullptr;
         },
         "01 00 00 0c  04 00 00 05  01 00 00 00"},
        {"raw attribute", [](blob_buf *b) { return blob_put_raw(b, "\x02\x00\x00\x06xy", 6) != nullptr; },
         "02 00 00 06  78 79 00 00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BlobBuf b;
        ASSERT_EQ(blob_buf_init(b.get(), 0), 0);
        // This must follow blob_buf_init, which allocates the buffer and writes the 4-byte root
        // header. The fill covers the other 252 of the first 256 bytes.
        std::memset(static_cast<char *>(b->buf) + 4, 0xee, 252);  // padding must be written, not found
        ASSERT_TRUE(c.add(b.get()));
        // The comparison runs to the padded end, so stale 0xee bytes show up as a mismatch. For
        // "u8" the length is 9, but 12 bytes are compared.
        EXPECT_EQ(dump(payload_of(b->head)), dump(hex(c.bytes)));
        EXPECT_EQ(static_cast<void *>(b->head), b->buf);
    }
}

// blob_put_raw adds the copy's length to its container unpadded, as libubox
// does: a walk of the container reaches a copy whose length is no multiple of
// 4 only once a later attribute pads the container past it.
TEST(BlobmsgBuild, RawCopyCountsItsUnpaddedLength) {
    struct Case {
        const char *what;
        const char *copy;
        // The root's own 4 bytes plus the copy's unpadded length, for example 4 + 9 = 13.
        size_t root_len;  // once the copy is in
        // A child is reached only if its padded length fits. With a root of 13, 9 bytes remain but
        // the string needs 12, so the walk ends before it and counts 0, which is not an error.
        int children;     // blobmsg_check_array of the root then
        // The added u8 makes the copy reachable, so it is now checked too. The 6-byte array cannot
        // hold its 4-byte name header after the 4-byte attribute header, which turns the count
        // into -1.
        int children_after_one_more;
    };
    const Case cases[] = {
        {"header-only array of 8 bytes", "81 00 00 08  00 00 00 00", 12, 1, 2},
        {"string of 9 bytes", "83 00 00 09  00 00 00 00  00", 13, 0, 2},
        {"array of only a name length", "81 00 00 06  00 00", 10, 0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes copy = hex(c.copy);
        BlobBuf b;
        // An array root lets its children go unnamed; under a table root the check would reject
        // these nameless copies.
        ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_ARRAY), 0);
        ASSERT_NE(blob_put_raw(b.get(), copy.data(), static_cast<unsigned>(copy.size())), nullptr);
        EXPECT_EQ(blob_raw_len(b->head), c.root_len);
        EXPECT_EQ(blobmsg_check_array(b->head, BLOBMSG_TYPE_UNSPEC), c.children);

        ASSERT_EQ(blobmsg_add_u8(b.get(), nullptr, 1), 0);
        EXPECT_EQ(blob_raw_len(b->head), blob_pad_len(b->head));
        // The old length is first rounded up to 4, then the unnamed u8 adds 4 + 4 + 1 = 9 bytes,
        // padded to 12. For the string: 13 becomes 16, then 28.
        EXPECT_EQ(blob_raw_len(b->head), ((c.root_len + 3) & ~size_t{3}) + 12);
        EXPECT_EQ(blobmsg_check_array(b->head, BLOBMSG_TYPE_UNSPEC), c.children_after_one_more);
    }
}

TEST(BlobmsgBuild, NamesLongerThan16BitsAreRefused) {
    SKIP_WITH_SYSTEM_LIBUBOX("a name longer than 65535 bytes has its length cut to 16 bits");
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
    std::string name(65536, 'n');
    EXPECT_EQ(blobmsg_add_u8(b.get(), name.c_str(), 1), -1);
    EXPECT_EQ(blobmsg_open_table(b.get(), name.c_str()), nullptr);
    // Both refusals must leave the root empty: no partial attribute and no table left open.
    EXPECT_EQ(blob_raw_len(b->head), 4u);
    // Now 65535 characters, the largest length the 16-bit field can hold.
    name.pop_back();
    ASSERT_EQ(blobmsg_add_u8(b.get(), name.c_str(), 1), 0);
    blob_attr *a = static_cast<blob_attr *>(blob_data(b->head));
    EXPECT_TRUE(blobmsg_check_attr(a, true));
    EXPECT_EQ(blobmsg_name(a), name);
    EXPECT_EQ(blobmsg_get_u8(a), 1);
}

TEST(BlobmsgRead, GettersAndCasts) {
    BlobBuf b;
    ASSERT_EQ(blobmsg_buf_init(b.get()), 0);
    EXPECT_EQ(blob_id(b->head), static_cast<unsigned>(BLOBMSG_TYPE_TABLE));
    EXPECT_FALSE(blob_is_extended(b->head));
    // The integers have their top bit set, so sign extension and zero extension give different
    // results in the casts below.
    ASSERT_EQ(blobmsg_add_u8(b.get(), "i8", 0x80), 0);
    ASSERT_EQ(blobmsg_add_u16(b.get(), "i16", 0xfffe), 0);
    ASSERT_EQ(blobmsg_add_u32(b.get(), "i32", 0x80000000u), 0);
    ASSERT_EQ(blobmsg_add_u64(b.get(), "i64", 0xfffffffffffffff0ull), 0);
    ASSERT_EQ(blobmsg_add_double(b.get(), "d", -2.25), 0);
    ASSERT_EQ(blobmsg_add_string(b.get(), "s", "text"), 0);

    std::vector<blob_attr *> v;
    blob_attr *pos;
    size_t rem;
    // Pointers are collected only after the last add, because a growing buffer may move and leave
    // earlier ones dangling. The indices of v follow the order of the adds.
    blobmsg_for_each_attr(pos, b->head, rem) v.push_back(pos);
    ASSERT_EQ(v.size(), 6u);

    EXPECT_STREQ(blobmsg_name(v[1]), "i16");
    EXPECT_EQ(blobmsg_type(v[1]), BLOBMSG_TYPE_INT16);
    EXPECT_EQ(blobmsg_get_u8(v[0]), 0x80);
    EXPECT_TRUE(blobmsg_get_bool(v[0]));
    EXPECT_EQ(blobmsg_get_u16(v[1]), 0xfffe);
    EXPECT_EQ(blobmsg_get_u32(v[2]), 0x80000000u);
    EXPECT_EQ(blobmsg_get_u64(v[3]), 0xfffffffffffffff0ull);
    EXPECT_EQ(blobmsg_get_double(v[4]), -2.25);
    EXPECT_STREQ(blobmsg_get_string(v[5]), "text");
    // The payload length of a string includes its terminating NUL: "text" gives 5.
    EXPECT_EQ(blobmsg_data_len(v[5]), 5u);
    EXPECT_EQ(blobmsg_len(v[3]), 8u);

    // The signed cast extends from the stored width, so the single byte 0x80 becomes -128. The
    // unsigned cast keeps the bits, so 0xfffe stays 65534.
    EXPECT_EQ(blobmsg_cast_s64(v[0]), -128);
    EXPECT_EQ(blobmsg_cast_s64(v[1]), -2);
    EXPECT_EQ(blobmsg_cast_s64(v[2]), INT32_MIN);
    EXPECT_EQ(blobmsg_cast_s64(v[3]), -16);
    EXPECT_EQ(blobmsg_cast_u64(v[1]), 0xfffeu);
    EXPECT_EQ(blobmsg_cast_u64(v[2]), 0x80000000u);
    // The casts convert integer types only; a double or a string yields 0 rather than a converted
    // value.
    EXPECT_EQ(blobmsg_cast_u64(v[4]), 0u);
    EXPECT_EQ(blobmsg_cast_s64(v[5]), 0);

    // Only the first character of the name is overwritten with NUL. The payload's position is
    // computed from the name length, so the string stays readable.
    blobmsg_clear_name(v[5]);
    EXPECT_STREQ(blobmsg_name(v[5]), "");
    EXPECT_STREQ(blobmsg_get_string(v[5]), "text");  // the name length stays

    EXPECT_EQ(blobmsg_data(nullptr), nullptr);
    EXPECT_EQ(blobmsg_data_len(nullptr), 0u);
    EXPECT_EQ(blobmsg_get_string(nullptr), nullptr);
    // A plain container's payload starts right after its header.
    EXPECT_EQ(blobmsg_data(b->head), blob_data(b->head));
    EXPECT_EQ(blobmsg_data_len(b->head), blob_len(b->head));
}

TEST(BlobRead, RawGettersAreBigEndian) {
    const Bytes bytes = hex("07 00 00 0c  81 82 83 84  85 86 87 88");
    const blob_attr *a = reinterpret_cast<const blob_attr *>(bytes.data());
    // Each getter reads its own width from the start of the payload, whatever the attribute's
    // length. The 8 payload bytes here suffice for the widest one.
    EXPECT_EQ(blob_get_u8(a), 0x81);
    EXPECT_EQ(blob_get_u16(a), 0x8182);
    EXPECT_EQ(blob_get_u32(a), 0x81828384u);
    EXPECT_EQ(blob_get_u64(a), 0x8182838485868788ull);
    EXPECT_EQ(blob_get_int8(a), -127);
    EXPECT_EQ(blob_get_int16(a), static_cast<int16_t>(0x8182));
    EXPECT_EQ(blob_get_int32(a), static_cast<int32_t>(0x81828384u));
    EXPECT_EQ(blob_get_int64(a), static_cast<int64_t>(0x8182838485868788ull));
    // The string getter returns a pointer into the attribute, not a copy. The casts make the test
    // compare addresses instead of characters.
    EXPECT_EQ(static_cast<const void *>(blob_get_string(a)), static_cast<const void *>(bytes.data() + 4));
}

// Lengths as the walk sees them, including the malformed stored lengths 0..3.
TEST(BlobRead, LengthAccessors) {
    struct Case {
        const char *header;
        unsigned id;
        bool extended;
        // The padded length is the raw one rounded up to 4. The largest, 0xffffff, rounds to
        // 0x1000000, which no longer fits the 24-bit length field.
        size_t raw, pad;
    };
    const Case cases[] = {
        {"00 00 00 00", 0, false, 0, 0},   {"01 00 00 01", 1, false, 1, 4},
        {"7f 00 00 03", 127, false, 3, 4}, {"80 00 00 04", 0, true, 4, 4},
        {"83 00 00 0f", 3, true, 15, 16},  {"ff ff ff ff", 127, true, 0xffffff, 0x1000000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.header);
        const Bytes h = hex(c.header);
        const blob_attr *a = reinterpret_cast<const blob_attr *>(h.data());
        EXPECT_EQ(blob_id(a), c.id);
        EXPECT_EQ(blob_is_extended(a), c.extended);
        EXPECT_EQ(blob_raw_len(a), c.raw);
        EXPECT_EQ(blob_pad_len(a), c.pad);
        // The next pointer is formed only within the 4-byte input or just past it. A stored length
        // of 0 gives the same attribute again, so a walk has to stop there.
        if (c.pad <= h.size()) {
            EXPECT_EQ(raw(blob_next(a)), raw(a) + c.pad);
        }
        // Below 4 there is no whole header to subtract, so the payload length has no meaning.
        if (c.raw >= 4) {
            EXPECT_EQ(blob_len(a), c.raw - 4);
        }
    }
    // Pairs of name length and expected header size. A name of 5 needs 2 + 5 + 1 = 8 bytes
    // exactly; 6 needs 9, which rounds up to 12.
    const int hdrlens[][2] = {{0, 4}, {1, 4}, {2, 8}, {5, 8}, {6, 12}, {9, 12}, {10, 16}};
    for (const auto &h : hdrlens) EXPECT_EQ(blobmsg_hdrlen(static_cast<unsigned>(h[0])), h[1]) << h[0];
}

TEST(UboxUtils, ByteOrderMacrosGiveWireBytes) {
    uint16_t b16 = cpu_to_be16(0x0102);
    uint32_t b32 = cpu_to_be32(0x01020304u);
    uint64_t b64 = cpu_to_be64(0x0102030405060708ull);
    uint32_t l32 = cpu_to_le32(0x01020304u);
    // Comparing memory rather than values makes the expected order independent of the host's own
    // byte order.
    EXPECT_EQ(0, std::memcmp(&b16, "\x01\x02", 2));
    EXPECT_EQ(0, std::memcmp(&b32, "\x01\x02\x03\x04", 4));
    EXPECT_EQ(0, std::memcmp(&b64, "\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    EXPECT_EQ(0, std::memcmp(&l32, "\x04\x03\x02\x01", 4));
    EXPECT_EQ(be32_to_cpu(b32), 0x01020304u);
    EXPECT_EQ(be64_to_cpu(b64), 0x0102030405060708ull);
    EXPECT_EQ(le16_to_cpu(cpu_to_le16(0xabcd)), 0xabcd);
    const int arr[7] = {};
    EXPECT_EQ(ARRAY_SIZE(arr), 7u);
}

}  // namespace
}  // namespace jx::test::ubox
