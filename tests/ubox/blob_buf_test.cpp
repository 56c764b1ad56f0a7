// The blob_buf life cycle: growth, the 16 MiB cap, nesting across moves,
// re-initialisation, freeing and failure paths.
#include "ubox_test_util.h"

namespace jx::test::ubox {
namespace {

// Offset where the next attribute goes: the end of the innermost container.
size_t data_end(blob_buf *b) {
    return static_cast<size_t>(raw(b->head) - static_cast<const uint8_t *>(b->buf)) + blob_pad_len(b->head);
}

Bytes storage(blob_buf *b) {
    const uint8_t *p = static_cast<const uint8_t *>(b->buf);
    return Bytes(p, p + b->buflen);
}

// Appends a raw attribute to the innermost container so that the data ends
// exactly at `end`.
void fill_to(blob_buf *b, size_t end) {
    size_t at = data_end(b);
    ASSERT_GE(end, at + sizeof(blob_attr));
    ASSERT_NE(blob_put(b, BLOB_ATTR_BINARY, nullptr, static_cast<unsigned>(end - at - sizeof(blob_attr))), nullptr);
}

TEST(BlobBuf, FreshInitAllocates256WithBareRoot) {
    for (int id : {0, 1, 2, 0x7f + 3}) {
        BlobBuf b;
        ASSERT_EQ(blob_buf_init(b.get(), id), 0);
        EXPECT_EQ(b->buflen, 256);
        EXPECT_EQ(static_cast<void *>(b->head), b->buf);
        EXPECT_EQ(blob_id(b->head), static_cast<unsigned>(id & 0x7f));
        EXPECT_FALSE(blob_is_extended(b->head));
        EXPECT_EQ(blob_raw_len(b->head), 4u);
        EXPECT_NE(b->grow, nullptr);
    }
}

TEST(BlobBuf, GrowsOnlyPastTheEnd) {
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), 0), 0);
    fill_to(b.get(), 256);  // ends exactly at the allocation: no growth
    EXPECT_EQ(b->buflen, 256);
    fill_to(b.get(), 512);  // shortfall 256: the smallest multiple of 256 above it
    EXPECT_EQ(b->buflen, 768);
    fill_to(b.get(), 768);
    EXPECT_EQ(b->buflen, 768);
    EXPECT_EQ(blob_raw_len(b->head), 768u);
}

// Many small appends must cost a logarithmic number of reallocations, not one
// per few hundred bytes.
TEST(BlobBuf, GrowthIsGeometric) {
    SKIP_WITH_SYSTEM_LIBUBOX("grows by the shortfall rounded up to 256 bytes, never doubling");
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), 0), 0);
    fill_to(b.get(), 512);
    fill_to(b.get(), 768);
    EXPECT_EQ(b->buflen, 768);
    fill_to(b.get(), 772);  // shortfall 4: doubling beats the exact step
    EXPECT_EQ(b->buflen, 1536);
    blob_buf_free(b.get());

    ASSERT_EQ(blob_buf_init(b.get(), 0), 0);
    std::string text(1000, 'x');
    int growths = 0;
    int last = b->buflen;
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(blobmsg_add_string(b.get(), "s", text.c_str()), 0);
        if (b->buflen != last) {
            ++growths;
            last = b->buflen;
        }
    }
    EXPECT_LE(growths, 20);
    EXPECT_EQ(b->buflen % 256, 0);
}

TEST(BlobBuf, CapRefusesGrowthPast0xffffff) {
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), 0), 0);
    EXPECT_FALSE(blob_buf_grow(b.get(), 0xffffff - 256 + 1));
    EXPECT_EQ(b->buflen, 256);
    EXPECT_TRUE(blob_buf_grow(b.get(), 0xffffff - 256));
    EXPECT_GE(b->buflen, 0xffffff);
}

// Doubling is clamped, and an attribute whose padded end the root's 24-bit
// length could not hold is refused instead of wrapping that length.
TEST(BlobBuf, LargestExtentFitsTheRootLength) {
    SKIP_WITH_SYSTEM_LIBUBOX(
        "grows storage to 16 MiB and lets the root's length wrap to 0 "
        "(the plugin's own grower stops short of it)");
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), 0), 0);
    fill_to(b.get(), 0x800008);
    ASSERT_LT(b->buflen, 0x800400);
    fill_to(b.get(), 0x800108);  // would double past 16 MiB
    EXPECT_EQ(b->buflen, 0x1000000);

    for (size_t end : {size_t{0x1000000}, size_t{0xfffffd}, size_t{0x1000004}}) {
        size_t at = data_end(b.get());
        EXPECT_EQ(blob_put(b.get(), BLOB_ATTR_BINARY, nullptr, static_cast<unsigned>(end - at - 4)), nullptr) << end;
        EXPECT_EQ(blob_raw_len(b->head), at);
    }
    fill_to(b.get(), 0xfffffc);
    EXPECT_EQ(Bytes(raw(b->head), raw(b->head) + 4), hex("00 ff ff fc"));
    EXPECT_EQ(blob_put(b.get(), BLOB_ATTR_BINARY, nullptr, 0), nullptr);
    EXPECT_NE(blobmsg_add_u8(b.get(), nullptr, 1), 0);
    EXPECT_EQ(blob_raw_len(b->head), 0xfffffcu);
}

// Storage that moves on every growth, with the old block freed, so that any
// pointer kept across a growth is a use after free under ASan.
bool moving_grow(blob_buf *buf, int minlen) {
    size_t size = static_cast<size_t>(buf->buflen) + static_cast<size_t>(minlen / 64 + 1) * 64;
    void *fresh = std::calloc(1, size);
    if (!fresh) return false;
    if (buf->buf) std::memcpy(fresh, buf->buf, static_cast<size_t>(buf->buflen));
    std::free(buf->buf);
    buf->buf = fresh;
    buf->buflen = static_cast<int>(size);
    return true;
}

void build_nested(blob_buf *b, std::vector<void *> *storage_seen) {
    void *outer = blobmsg_open_table(b, "outer");
    ASSERT_NE(outer, nullptr);
    ASSERT_EQ(blobmsg_add_string(b, "first", "1"), 0);
    void *inner = blobmsg_open_array(b, "inner");
    ASSERT_NE(inner, nullptr);
    for (uint32_t i = 0; i < 200; ++i) {
        ASSERT_EQ(blobmsg_add_u32(b, nullptr, i), 0);
        storage_seen->push_back(b->buf);
    }
    blobmsg_close_array(b, inner);
    ASSERT_EQ(blobmsg_add_string(b, "last", "2"), 0);
    blobmsg_close_table(b, outer);
}

TEST(BlobBuf, NestingTwoDeepSurvivesMovingStorage) {
    BlobBuf moved;
    moved->grow = moving_grow;
    ASSERT_EQ(blob_buf_init(moved.get(), BLOBMSG_TYPE_ARRAY), 0);
    std::vector<void *> seen;
    build_nested(moved.get(), &seen);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    EXPECT_NE(seen.front(), seen.back()) << "storage never moved";
    EXPECT_EQ(static_cast<void *>(moved->head), moved->buf);

    BlobBuf still;  // the same content built in storage that never moves
    ASSERT_EQ(blob_buf_init(still.get(), BLOBMSG_TYPE_ARRAY), 0);
    ASSERT_TRUE(blob_buf_grow(still.get(), 8192));
    std::vector<void *> unused;
    build_nested(still.get(), &unused);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    EXPECT_EQ(bytes_of(moved->head), bytes_of(still->head));

    blob_attr *root = moved->head;
    ASSERT_EQ(blobmsg_check_array(root, BLOBMSG_TYPE_TABLE), 1);
    blob_attr *outer = static_cast<blob_attr *>(blob_data(root));
    EXPECT_STREQ(blobmsg_name(outer), "outer");
    EXPECT_EQ(blobmsg_check_array(outer, BLOBMSG_TYPE_UNSPEC), 3);
    blob_attr *inner = blob_next(static_cast<blob_attr *>(blobmsg_data(outer)));
    EXPECT_STREQ(blobmsg_name(inner), "inner");
    EXPECT_EQ(blobmsg_check_array(inner, BLOBMSG_TYPE_INT32), 200);
    // name header (8) + "first" (16) + inner + "last" (16); each u32 takes 12
    EXPECT_EQ(blob_len(outer), 8 + 16 + blob_pad_len(inner) + 16);
    EXPECT_EQ(blob_len(inner), 8 + 200 * 12u);
}

TEST(BlobBuf, ReinitKeepsStorageAndRewritesOnlyTheRoot) {
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
    std::string big(600, 'x');
    ASSERT_EQ(blobmsg_add_string(b.get(), "big", big.c_str()), 0);
    void *storage = b->buf;
    int buflen = b->buflen;
    auto grow = b->grow;
    std::memset(b->buf, 0xff, static_cast<size_t>(b->buflen));  // stale bytes everywhere

    ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_ARRAY), 0);
    EXPECT_EQ(b->buf, storage);
    EXPECT_EQ(b->buflen, buflen);
    EXPECT_EQ(b->grow, grow);
    EXPECT_EQ(static_cast<void *>(b->head), b->buf);
    EXPECT_EQ(bytes_of(b->head), hex("01 00 00 04"));

    // Nothing stale shows up in what is written next: padding is zeroed.
    void *c = blobmsg_open_table(b.get(), nullptr);
    ASSERT_EQ(blobmsg_add_string(b.get(), "name", "ab"), 0);
    ASSERT_EQ(blobmsg_add_u8(b.get(), "n", 1), 0);
    blobmsg_close_table(b.get(), c);
    EXPECT_EQ(dump(bytes_of(b->head)), dump(hex("01 00 00 28  82 00 00 24  00 00 00 00"
                                                "83 00 00 0f  00 04 6e 61  6d 65 00 00  61 62 00 00"
                                                "87 00 00 09  00 01 6e 00  01 00 00 00")));
}

TEST(BlobBuf, FreeClearsAllButTheGrower) {
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), 0), 0);
    auto grow = b->grow;
    blob_buf_free(b.get());
    EXPECT_EQ(b->buf, nullptr);
    EXPECT_EQ(b->head, nullptr);
    EXPECT_EQ(b->buflen, 0);
    EXPECT_EQ(b->grow, grow);
    ASSERT_EQ(blob_buf_init(b.get(), 0), 0);
    EXPECT_EQ(b->buflen, 256);
}

TEST(BlobBuf, InitReportsGrowthFailure) {
    BlobBuf b;
    b->grow = failing_grow;
    EXPECT_EQ(blob_buf_init(b.get(), 0), -ENOMEM);
    EXPECT_EQ(b->buf, nullptr);
    EXPECT_EQ(b->buflen, 0);
}

// Each way of appending, made to need growth that then fails, returns its
// failure value and leaves the buffer as it was; the buffer stays usable.
TEST(BlobBuf, FailedGrowthLeavesBufferUnchanged) {
    struct Case {
        const char *what;
        bool (*append)(blob_buf *);  // true when it reported failure
    };
    static const Case cases[] = {
        {"blob_put", [](blob_buf *b) { return blob_put(b, 2, "abcd", 4) == nullptr; }},
        {"blob_put_raw", [](blob_buf *b) { return blob_put_raw(b, "\x02\x00\x00\x05x", 5) == nullptr; }},
        {"blobmsg_add_field", [](blob_buf *b) { return blobmsg_add_field(b, 3, "k", "v", 2) == -1; }},
        {"blobmsg_open_nested", [](blob_buf *b) { return blobmsg_open_nested(b, "t", false) == nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BlobBuf b;
        ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
        void *t = blobmsg_open_table(b.get(), "t");
        ASSERT_NE(t, nullptr);
        fill_to(b.get(), 256);
        const Bytes before = storage(b.get());
        blob_attr *head = b->head;
        auto grow = b->grow;
        b->grow = failing_grow;
        EXPECT_TRUE(c.append(b.get()));
        b->grow = grow;
        EXPECT_EQ(b->head, head);
        EXPECT_EQ(b->buflen, 256);
        EXPECT_EQ(storage(b.get()), before);
        ASSERT_FALSE(c.append(b.get()));  // growth works again
    }
}

TEST(BlobBuf, FailedNestStartKeepsTheHead) {
    SKIP_WITH_SYSTEM_LIBUBOX("a failed blob_nest_start sets head to NULL");
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_TABLE), 0);
    fill_to(b.get(), 256);
    const Bytes before = storage(b.get());
    blob_attr *head = b->head;
    auto grow = b->grow;
    b->grow = failing_grow;
    EXPECT_EQ(blob_nest_start(b.get(), 1), nullptr);
    b->grow = grow;
    EXPECT_EQ(b->head, head);
    EXPECT_EQ(storage(b.get()), before);
    EXPECT_NE(blob_nest_start(b.get(), 1), nullptr);
}

// Closing with the cookie of a failed open must not touch anything.
TEST(BlobBuf, NestEndIgnoresMissingOrForeignCookie) {
    SKIP_WITH_SYSTEM_LIBUBOX("blob_nest_end trusts its cookie: a NULL one writes outside the buffer");
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_ARRAY), 0);
    void *t = blobmsg_open_table(b.get(), "t");
    ASSERT_NE(t, nullptr);
    const Bytes before = storage(b.get());
    blob_attr *head = b->head;
    for (uintptr_t cookie :
         {uintptr_t{0}, uintptr_t{1}, uintptr_t{BLOB_COOKIE - 1}, uintptr_t{BLOB_COOKIE + 256}, ~uintptr_t{0}}) {
        blob_nest_end(b.get(), reinterpret_cast<void *>(cookie));
        EXPECT_EQ(b->head, head) << cookie;
        EXPECT_EQ(storage(b.get()), before) << cookie;
    }
    blobmsg_close_table(b.get(), t);
    EXPECT_EQ(static_cast<void *>(b->head), b->buf);
}

TEST(BlobBuf, CookiesAreOffsetsOfTheParent) {
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), BLOBMSG_TYPE_ARRAY), 0);
    EXPECT_EQ(blob_nest_start(b.get(), 1), reinterpret_cast<void *>(uintptr_t{0x1234567}));
    EXPECT_EQ(blobmsg_open_table(b.get(), nullptr), reinterpret_cast<void *>(uintptr_t{0x123456b}));
}

}  // namespace
}  // namespace jx::test::ubox
