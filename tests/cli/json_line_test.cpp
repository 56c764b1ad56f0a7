// jx-host's JSON lines: the same text as the host stand-in's blob rendering,
// and valid JSON whatever bytes a record's texts hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "jx_blobmsg.h"

#include "json_line.h"
#include "jx_host.h"

namespace {

class Blob {
  public:
    explicit Blob(int type) { blob_buf_init(&buf_, type); }
    ~Blob() { blob_buf_free(&buf_); }
    blob_buf *buf() { return &buf_; }
    const blob_attr *root() const { return buf_.head; }

  private:
    blob_buf buf_{};
};

std::string render(const blob_attr *root, size_t *records = nullptr) {
    std::string out = "prefix:";  // appended to, never replaced
    size_t n = jxh::append_json(out, root);
    if (records) *records = n;
    EXPECT_EQ(out.compare(0, 7, "prefix:"), 0);
    return out.substr(7);
}

void add_string(blob_buf *b, const char *name, const std::string &text) {
    blobmsg_add_field(b, BLOBMSG_TYPE_STRING, name, text.c_str(), static_cast<unsigned>(text.size() + 1));
}

void add_record(blob_buf *b, int64_t time, const std::string &name, const std::string &data) {
    blobmsg_add_u64(b, "timestamp", static_cast<uint64_t>(time));
    add_string(b, "date", jxh::format_date(time));
    uint8_t be[4] = {static_cast<uint8_t>(time >> 24), static_cast<uint8_t>(time >> 16),
                     static_cast<uint8_t>(time >> 8), static_cast<uint8_t>(time)};
    blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "bdate", be, 4);
    add_string(b, "name", name);
    blobmsg_add_field(b, BLOBMSG_TYPE_UNSPEC, "data", data.data(), static_cast<unsigned>(data.size()));
    blobmsg_add_u32(b, "size", static_cast<uint32_t>(data.size()));
}

TEST(JsonLine, ArrayOfRecordsMatchesTheBlobRendering) {
    Blob b(BLOBMSG_TYPE_ARRAY);
    // Payload lengths 0..4 cover every base64 padding case.
    const char *names[] = {"temperature", "with \"quotes\" and \\", "tab\tnew\nline\x01\x1f\x7f", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""};
    for (int i = 0; i < 5; i++) {
        void *c = blobmsg_open_nested(b.buf(), nullptr, false);
        add_record(b.buf(), 1700000000 + i, names[i], std::string("\x00\xff\x10\x80", static_cast<size_t>(i)));
        blob_nest_end(b.buf(), c);
    }
    size_t records = 0;
    EXPECT_EQ(render(b.root(), &records), jxh::blob_to_json(b.root()).dump());
    EXPECT_EQ(records, 5u);
}

TEST(JsonLine, TableRootIsOneRecordAndIntegersKeepTheirSign) {
    Blob b(BLOBMSG_TYPE_TABLE);
    add_record(b.buf(), -1, "n", "xyz");
    blobmsg_add_u64(b.buf(), "min64", static_cast<uint64_t>(INT64_MIN));
    blobmsg_add_u32(b.buf(), "neg32", static_cast<uint32_t>(-5));
    blobmsg_add_u16(b.buf(), "neg16", static_cast<uint16_t>(-7));
    blobmsg_add_u8(b.buf(), "flag", 1);
    void *inner = blobmsg_open_nested(b.buf(), "list", true);
    add_string(b.buf(), nullptr, "a");
    blobmsg_add_u32(b.buf(), nullptr, 3);
    blob_nest_end(b.buf(), inner);
    size_t records = 0;
    std::string text = render(b.root(), &records);
    EXPECT_EQ(text, jxh::blob_to_json(b.root()).dump());
    EXPECT_EQ(records, 1u);
    EXPECT_NE(text.find("\"min64\":-9223372036854775808,\"neg32\":-5,\"neg16\":-7,\"flag\":true,\"list\":[\"a\",3]"),
              std::string::npos)
        << text;
}

TEST(JsonLine, EmptyArrayIsNoRecords) {
    Blob b(BLOBMSG_TYPE_ARRAY);
    size_t records = 7;
    EXPECT_EQ(render(b.root(), &records), "[]");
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
        Blob b(BLOBMSG_TYPE_TABLE);
        add_string(b.buf(), "name", c.bytes);
        std::string text = render(b.root());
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
        Blob array(BLOBMSG_TYPE_ARRAY);
        add_string(array.buf(), nullptr, c.bytes);
        EXPECT_EQ(render(array.root()), "[" + nlohmann::json(c.text).dump() + "]") << c.bytes.substr(0, 64);

        if (c.bytes.empty()) continue;  // a member without a name is left out
        Blob table(BLOBMSG_TYPE_TABLE);
        add_string(table.buf(), c.bytes.c_str(), c.bytes);
        nlohmann::ordered_json member;
        member[c.text] = c.text;
        EXPECT_EQ(render(table.root()), member.dump()) << c.bytes.substr(0, 64);
    }
}

// Raw bytes of every padding case and of lengths that cross the
// renderer's pieces and buffer: the base64 of the whole at once.
TEST(JsonLine, RawBytesAreBase64) {
    for (size_t len : {0, 1, 2, 3, 4, 5, 767, 768, 769, 1536, 3073, 10000}) {
        std::string bytes(len, '\0');
        for (size_t i = 0; i < len; i++) bytes[i] = static_cast<char>(i * 7 + 3);
        Blob b(BLOBMSG_TYPE_TABLE);
        blobmsg_add_field(b.buf(), BLOBMSG_TYPE_UNSPEC, "d", bytes.data(), static_cast<unsigned>(len));
        const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
        EXPECT_EQ(render(b.root()), "{\"d\":\"" + jxh::base64(data, len) + "\"}") << len;
    }
}

}  // namespace
