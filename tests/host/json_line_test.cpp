// jx-host's JSON lines: the same text as the host stand-in's blob rendering,
// and valid JSON whatever bytes a record's texts hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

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
    const char *names[] = {"temperature", "with \"quotes\" and \\", "tab\tnew\nline\x01\x1f\x7f",
                           "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""};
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
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // cut short
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // surrogate
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
        {"ok \xf4\x8f\xbf\xbf", "ok \xf4\x8f\xbf\xbf"},                            // U+10FFFF itself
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

// A string as a value and as a member's name, byte for byte as nlohmann-json
// writes its text: short escapes where JSON has them, \u00XX for the other
// control characters, everything else (DEL, U+2028, any valid UTF-8) as it
// is; each byte of invalid UTF-8 becomes U+FFFD. The long cases cross the
// renderer's internal spans and buffer, with escapes and sequences at their
// edges.
TEST(JsonLine, StringsAreEscapedAsJsonWritesThem) {
    struct Case {
        std::string bytes, text;  // text: what the JSON string holds
    };
    std::string controls;
    for (char c = 1; c < 0x20; c++) controls += c;
    controls += '\x7f';
    const std::string fffd = "\xef\xbf\xbd";
    const std::string separators = "\xe2\x80\xa8\xe2\x80\xa9";  // U+2028, U+2029
    std::string mixed_in, mixed_text;
    for (int i = 0; i < 700; i++) {
        mixed_in += "ab\"\\\n\x01\xc3\xa9\xff\xe2\x82\xac\xf0\x9f\x98\x80";
        mixed_text += "ab\"\\\n\x01\xc3\xa9" + fffd + "\xe2\x82\xac\xf0\x9f\x98\x80";
    }
    const std::vector<Case> cases = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {controls, controls},
        {"say \"hi\" \\ C:\\path\\", "say \"hi\" \\ C:\\path\\"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
        {"a" + separators + "b", "a" + separators + "b"},
        {"\x80x\xff", fffd + "x" + fffd},                            // stray bytes
        {"x\xe2\x82", "x" + fffd + fffd},                            // cut short at the end
        {"\xc0\xaf\xe0\x80\xaf", fffd + fffd + fffd + fffd + fffd},  // overlong
        {"\xed\xa0\x80", fffd + fffd + fffd},                        // surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},             // above U+10FFFF
        {std::string(5000, 'x'), std::string(5000, 'x')},
        {std::string(1023, 'a') + "\xf0\x9f\x98\x80", std::string(1023, 'a') + "\xf0\x9f\x98\x80"},
        {std::string(1023, 'a') + "\xf0\x9f", std::string(1023, 'a') + fffd + fffd},
        {std::string(1024, 'a') + "\"" + std::string(4095, 'b') + "\n",
         std::string(1024, 'a') + "\"" + std::string(4095, 'b') + "\n"},
        {mixed_in, mixed_text},
    };
    for (const Case &c : cases) {
        BlobBuf array(BLOBMSG_TYPE_ARRAY);
        add_string(array.get(), nullptr, c.bytes);
        EXPECT_EQ(render(array.head()), "[" + nlohmann::json(c.text).dump() + "]") << c.bytes.substr(0, 64);

        if (c.bytes.empty()) continue;  // a member without a name is left out
        BlobBuf table(BLOBMSG_TYPE_TABLE);
        add_string(table.get(), c.bytes.c_str(), c.bytes);
        nlohmann::ordered_json member;
        member[c.text] = c.text;
        EXPECT_EQ(render(table.head()), member.dump()) << c.bytes.substr(0, 64);
    }
}

// Raw bytes of every padding case and of lengths that cross the
// renderer's pieces and buffer: the base64 of the whole at once.
TEST(JsonLine, RawBytesAreBase64) {
    for (size_t len : {0, 1, 2, 3, 4, 5, 767, 768, 769, 1536, 3073, 10000}) {
        std::string bytes(len, '\0');
        for (size_t i = 0; i < len; i++) bytes[i] = static_cast<char>(i * 7 + 3);
        BlobBuf b(BLOBMSG_TYPE_TABLE);
        blobmsg_add_field(b.get(), BLOBMSG_TYPE_UNSPEC, "d", bytes.data(), static_cast<unsigned>(len));
        const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
        EXPECT_EQ(render(b.head()), "{\"d\":\"" + jx::host::base64(data, len) + "\"}") << len;
    }
}

}  // namespace
