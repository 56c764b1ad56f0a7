// jx-host's JSON lines: the same text as the host stand-in's blob rendering,
// and valid JSON whatever bytes a record's texts hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "jx_blobmsg.h"

#include "blob_buf.h"
#include "json_line.h"
#include "jx_host.h"

namespace {

using jx::test::BlobBuf;

std::string render(const blob_attr *root, size_t *records = nullptr) {
    std::string out = "prefix:";  // appended to, never replaced
    size_t n = jx::host::append_json(out, root);
    if (records) *records = n;
    EXPECT_EQ(out.compare(0, 7, "prefix:"), 0);
    return out.substr(7);
}

void add_string(blob_buf *b, const char *name, const std::string &text) {
    blobmsg_add_field(b, BLOBMSG_TYPE_STRING, name, text.c_str(), static_cast<unsigned>(text.size() + 1));
}

void add_record(blob_buf *b, int64_t time, const std::string &name, const std::string &data) {
    blobmsg_add_u64(b, "timestamp", static_cast<uint64_t>(time));
    add_string(b, "date", jx::host::format_date(time));
    uint8_t be[4] = {static_cast<uint8_t>(time >> 24), static_cast<uint8_t>(time >> 16),
                     static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time)};
    blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "bdate", be, 4);
    add_string(b, "name", name);
    blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "data", data.data(), static_cast<unsigned>(data.size()));
    blobmsg_add_u32(b, "size", static_cast<uint32_t>(data.size()));
}

TEST(JsonLine, ArrayOfRecordsMatchesTheBlobRendering) {
    BlobBuf b(BLOBMSG_TYPE_ARRAY);
    // Payload lengths 0..4 cover every base64 padding case.
    const char *names[] = {"temperature", "with \"quotes\" and \\", "tab\tnew\nline\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""};
    for (int i = 0; i < 5; i++) {
        void *c = blobmsg_open_nested(b.get(), nullptr, false);
        add_record(b.get(), 1700000000 + i, names[i], std::string("\x00\xff\x10\x80", static_cast<size_t>(i)));
        blob_nest_end(b.get(), c);
    }
    size_t records = 0;
    EXPECT_EQ(render(b.head(), &records), jx::host::blob_to_json(b.head()).dump());
    EXPECT_EQ(records, 5u);
}

TEST(JsonLine, TableRootIsOneRecordAndIntegersKeepTheirSign) {
    BlobBuf b(BLOBMSG_TYPE_TABLE);
    add_record(b.get(), -1, "n", "xyz");
    blobmsg_add_u64(b.get(), "min64", static_cast<uint64_t>(INT64_MIN));
    blobmsg_add_u32(b.get(), "neg32", static_cast<uint32_t>(-5));
    blobmsg_add_u16(b.get(), "neg16", static_cast<uint16_t>(-7));
    blobmsg_add_u8(b.get(), "flag", 1);
    void *inner = blobmsg_open_nested(b.get(), "list", true);
    add_string(b.get(), nullptr, "a");
    blobmsg_add_u32(b.get(), nullptr, 3);
    blob_nest_end(b.get(), inner);
    size_t records = 0;
    std::string text = render(b.head(), &records);
    EXPECT_EQ(text, jx::host::blob_to_json(b.head()).dump());
    EXPECT_EQ(records, 1u);
    EXPECT_NE(text.find("\"min64\":-9223372036854775808,\"neg32\":-5,\"neg16\":-7,\"flag\":true,\"list\":[\"a\",3]"),
              std::string::npos)
        << text;
}

TEST(JsonLine, EmptyArrayIsNoRecords) {
    BlobBuf b(BLOBMSG_TYPE_ARRAY);
    size_t records = 7;
    EXPECT_EQ(render(b.head(), &records), "[]");
    EXPECT_EQ(records, 0u);
}

TEST(JsonLine, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        const char *bytes, *expected;
    };
    const Case cases[] = {
        {"a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},              // cut short
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},              // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
        {"ok \xf4\x8f\xbf\xbf", "ok \xf4\x8f\xbf\xbf"},  // U+10FFFF itself
    };
    for (const Case &c : cases) {
        BlobBuf b(BLOBMSG_TYPE_TABLE);
        add_string(b.get(), "name", c.bytes);
        std::string text = render(b.head());
        nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << text;
        EXPECT_EQ(parsed["name"].get<std::string>(), c.expected) << text;
    }
}

}  // namespace
