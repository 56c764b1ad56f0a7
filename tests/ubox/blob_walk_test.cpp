// The child walks, on well-formed and malformed containers. Inputs sit in
// allocations of exactly their size, so any read past a container's end
// fails under ASan.
#include <gtest/gtest.h>

#include "ubox_test_util.h"

namespace jx::test::ubox {
namespace {

std::vector<size_t> offsets_walked(const blob_attr *root) {
    std::vector<size_t> out;
    const blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, root, rem) out.push_back(static_cast<size_t>(raw(pos) - raw(root)));
    return out;
}

TEST(BlobWalk, StopsAtMalformedChildren) {
    struct Case {
        const char *what;
        const char *bytes;  // a plain container whose length is the whole input
        std::vector<size_t> visited;
    };
    const Case cases[] = {
        {"empty", "00 00 00 04", {}},
        {"well-formed", "00 00 00 14  02 00 00 05  61 00 00 00  02 00 00 08  01 02 03 04", {4, 12}},
        {"stored length 0 stops", "00 00 00 14  02 00 00 08  01 02 03 04  00 00 00 00  02 00 00 04", {4}},
        {"stored length 1 is visited", "00 00 00 10  02 00 00 01  02 00 00 08  aa bb cc dd", {4, 8}},
        {"stored length 2 is visited", "00 00 00 10  02 00 00 02  02 00 00 08  aa bb cc dd", {4, 8}},
        {"stored length 3 is visited", "00 00 00 10  02 00 00 03  02 00 00 08  aa bb cc dd", {4, 8}},
        {"child past the end stops", "00 00 00 10  02 00 00 05  61 00 00 00  02 00 00 05", {4}},
        {"padding past the end stops", "00 00 00 0d  02 00 00 09  01 02 03 04  05", {}},
        {"fewer than 4 bytes left stop", "00 00 00 0f  02 00 00 08  01 02 03 04  ff ff ff", {4}},
        {"huge child stops", "00 00 00 0c  02 ff ff ff  00 00 00 00", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ExactCopy in(hex(c.bytes));
        ASSERT_EQ(blob_raw_len(in.attr()), in.size());
        EXPECT_EQ(offsets_walked(in.attr()), c.visited);
    }
}

TEST(BlobWalk, VariantsAndNull) {
    const blob_attr *none = nullptr;
    const blob_attr *pos;
    size_t rem;
    int n = 0;
    blob_for_each_attr(pos, none, rem)++ n;
    blobmsg_for_each_attr(pos, none, rem)++ n;
    EXPECT_EQ(n, 0);

    // Two children of 8 bytes each.
    ExactCopy in(hex("00 00 00 14  02 00 00 08  01 02 03 04  02 00 00 08  05 06 07 08"));
    const blob_attr *root = in.attr();
    int visits = 0;
    blob_for_each_attr_len(pos, root, size_t{17}, rem)++ visits;
    EXPECT_EQ(visits, 2);
    visits = 0;
    blob_for_each_attr_len(pos, root, size_t{16}, rem)++ visits;  // not below attr_len: no walk
    EXPECT_EQ(visits, 0);

    visits = 0;
    rem = 12;  // the caller bounds the walk: the second child no longer fits
    __blob_for_each_attr(pos, static_cast<const blob_attr *>(blob_data(root)), rem)++ visits;
    EXPECT_EQ(visits, 1);
}

// blobmsg_for_each_attr skips the container's name header; the raw walk would
// take that header for a child.
TEST(BlobWalk, BlobmsgWalkSkipsTheName) {
    BlobBuf b;
    ASSERT_EQ(blob_buf_init(b.get(), 0), 0);
    void *t = blobmsg_open_table(b.get(), "t");
    blobmsg_add_u32(b.get(), "a", 1);
    blobmsg_add_u32(b.get(), "b", 2);
    blobmsg_close_table(b.get(), t);
    ExactCopy table(payload_of(b->head));

    const blob_attr *pos;
    size_t rem;
    std::string names;
    blobmsg_for_each_attr(pos, table.attr(), rem) names += blobmsg_name(pos);
    EXPECT_EQ(names, "ab");
    int raw_visits = 0;
    blob_for_each_attr(pos, table.attr(), rem)++ raw_visits;
    EXPECT_EQ(raw_visits, 0);  // "00 01 74 00" reads as a length far past the end

    // The form with a caller's bound skips the name header too.
    names.clear();
    rem = 12;  // room for the first child only
    __blobmsg_for_each_attr(pos, table.attr(), rem) names += blobmsg_name(pos);
    EXPECT_EQ(names, "a");
}

// What a careful reader does with a blob it did not build: validate against
// the bytes available, then read names and payloads and descend. Returns a
// checksum so that the reads stay.
size_t consume(const blob_attr *a, size_t avail, int depth) {
    if (!blobmsg_check_attr_len(a, false, avail)) return 0;
    size_t sum = blob_id(a);
    if (blob_is_extended(a)) sum += std::strlen(blobmsg_name(a));
    const uint8_t *data = static_cast<const uint8_t *>(blobmsg_data(a));
    size_t len = blobmsg_data_len(a);
    for (size_t i = 0; i < len; ++i) sum += data[i];
    int type = blobmsg_type(a);
    if ((type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE) && depth < 16) {
        const blob_attr *pos;
        size_t rem = len;
        __blob_for_each_attr(pos, reinterpret_cast<const blob_attr *>(data), rem) sum += consume(pos, rem, depth + 1);
    }
    return sum;
}

void read_all(const ExactCopy &in) {
    const blob_attr *root = in.attr();
    int count = blobmsg_check_array_len(root, BLOBMSG_TYPE_UNSPEC, in.size());
    consume(root, in.size(), 0);
    // Once the root itself is valid within the input, its children can be
    // walked: the walk stays inside the root's stored length.
    if (!blobmsg_check_attr_len(root, false, in.size())) return;
    const blob_attr *pos;
    size_t rem;
    int walked = 0;
    blobmsg_for_each_attr(pos, root, rem) {
        consume(pos, rem, 0);
        ++walked;
    }
    if (count >= 0) {
        EXPECT_EQ(walked, count);
    }
}

Bytes sample(int which) {
    BlobBuf b;
    blob_buf_init(b.get(), which == 0 ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE);
    if (which == 0) {
        for (int i = 0; i < 2; ++i) {
            void *c = blobmsg_open_table(b.get(), nullptr);
            blobmsg_add_u64(b.get(), "timestamp", 1700000000000ull + static_cast<unsigned>(i));
            blobmsg_add_string(b.get(), "name", "node");
            blobmsg_add_field(b.get(), BLOBMSG_TYPE_UNSPEC, "data", "\x01\x02\x03", 3);
            blobmsg_add_u32(b.get(), "size", 3);
            blobmsg_close_table(b.get(), c);
        }
    } else {
        void *outer = blobmsg_open_table(b.get(), "outer");
        void *list = blobmsg_open_array(b.get(), "list");
        blobmsg_add_string(b.get(), nullptr, "a%");
        blobmsg_add_u16(b.get(), nullptr, 7);
        blobmsg_add_double(b.get(), nullptr, 0.5);
        blobmsg_add_u8(b.get(), nullptr, 1);
        blobmsg_close_array(b.get(), list);
        blobmsg_add_string(b.get(), "k", "");
        blobmsg_close_table(b.get(), outer);
    }
    return bytes_of(b->head);
}

// Every truncation and many single-byte corruptions of real buffers: the
// checks and the checked walk never read outside the input.
TEST(BlobWalk, MalformedInputIsNeverReadPastItsEnd) {
    for (int which : {0, 1}) {
        const Bytes good = sample(which);
        ASSERT_GT(good.size(), 40u);
        {
            ExactCopy in(good);
            EXPECT_GT(blobmsg_check_array_len(in.attr(), BLOBMSG_TYPE_UNSPEC, in.size()), 0);
        }
        for (size_t t = 0; t < good.size(); ++t) {
            Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(t));
            read_all(ExactCopy(cut));  // root still claims the whole buffer
            if (t >= 4) {
                blob_set_raw_len(reinterpret_cast<blob_attr *>(cut.data()), static_cast<unsigned>(t));
                read_all(ExactCopy(cut));  // root fits, its children are cut
            }
        }
        for (size_t i = 0; i < good.size(); ++i) {
            for (int v : {0x00, 0xff, 0x80, 0x7f, 0x03, good[i] ^ 0x01, (good[i] + 4) & 0xff}) {
                Bytes bad = good;
                bad[i] = static_cast<uint8_t>(v);
                read_all(ExactCopy(bad));
            }
        }
    }
}

}  // namespace
}  // namespace jx::test::ubox
