// The host stand-in: option checks, list values, blob rendering, dates,
// plugins that cannot be loaded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jx_blobmsg.h"

#include "blob_buf.h"
#include "elf_needed.h"
#include "jx_host.h"
#include "log_lines.h"
#include "plugin_under_test.h"

namespace {

using jx::test::BlobBuf;

const jx::host::Plugin &plugin() { return jx::test::plugin_under_test(); }

TEST(HostOptions, BadValuesAreRefusedWithTheOptionAndWhatItAccepts) {
    struct Case {
        const char *name, *value, *error;
    };
    const Case cases[] = {
        {"opcua_nope", "1",
         "unknown option 'opcua_nope' (options: opcua_db, opcua_filter, opcua_filter_name, "
         "opcua_filter_invert, opcua_segments, opcua_object)"},
        {"opcua_segments", "12x",
         "option 'opcua_segments': '12x' is not an integer; it accepts an integer from 1 to 512"},
        {"opcua_segments", "", "option 'opcua_segments': '' is not an integer; it accepts an integer from 1 to 512"},
        {"opcua_segments", "0", "option 'opcua_segments': 0 is out of bounds; it accepts an integer from 1 to 512"},
        {"opcua_segments", "513", "option 'opcua_segments': 513 is out of bounds; it accepts an integer from 1 to 512"},
        {"opcua_filter", "names", "option 'opcua_filter': 'names' is not a choice; it accepts one of: all name"},
        {"opcua_object", "maybe",
         "option 'opcua_object': 'maybe' is not a boolean; it accepts a boolean (true/false, 1/0, yes/no, on/off)"},
    };
    for (const Case &c : cases) {
        jx::host::Instance inst(plugin(), "s");
        std::string error;
        EXPECT_FALSE(inst.set(c.name, c.value, &error)) << c.name << "=" << c.value;
        EXPECT_EQ(error, c.error);
    }
}

TEST(HostOptions, GoodValuesLandInTheInstanceCopyOnly) {
    jx::host::Instance inst(plugin(), "sender");
    std::string error;
    ASSERT_TRUE(inst.set("opcua_segments", "512", &error)) << error;
    ASSERT_TRUE(inst.set("opcua_filter", "name", &error)) << error;
    ASSERT_TRUE(inst.set("opcua_object", "yes", &error)) << error;
    ASSERT_TRUE(inst.set("opcua_db", "/tmp/x.db", &error)) << error;
    ASSERT_TRUE(inst.set("opcua_filter_name", "a%,b_", &error)) << error;
    ASSERT_TRUE(inst.set("opcua_filter_name", "c'", &error)) << error;

    const jx_option *o = inst.raw()->options->options;
    EXPECT_EQ(o[4].value.integer, 512);
    EXPECT_EQ(o[1].value.integer, 1);
    EXPECT_TRUE(jx_boolean_option_set(&o[5]));
    EXPECT_STREQ(o[0].value.text, "/tmp/x.db");
    EXPECT_STREQ(inst.raw()->sender_id, "sender");

    // The list: a plain container of unnamed strings, in order.
    ASSERT_EQ(o[2].count, 3u);
    std::vector<std::string> seen;
    const blob_attr *pos;
    size_t rem;
    blob_for_each_attr(pos, o[2].value.list, rem) {
        EXPECT_EQ(blobmsg_type(pos), BLOBMSG_TYPE_STRING);
        seen.emplace_back(static_cast<const char *>(blobmsg_data(pos)));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a%", "b_", "c'"}));

    // The descriptor's own block keeps its defaults.
    EXPECT_EQ(plugin().desc->options->options[4].value.integer, 1);
    EXPECT_EQ(plugin().desc->options->options[2].count, 0u);
}

TEST(HostBlobs, RendersTablesArraysIntegersAndBase64) {
    BlobBuf b(BLOBMSG_TYPE_ARRAY);
    void *t = blobmsg_open_table(b.get(), nullptr);
    blobmsg_add_u64(b.get(), "timestamp", 1700000000);
    blobmsg_add_string(b.get(), "name", "ab\"c");
    const uint8_t raw[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
    blobmsg_add_field(b.get(), BLOBMSG_TYPE_UNSPEC, "data", raw, sizeof raw);
    blobmsg_add_u32(b.get(), "size", static_cast<uint32_t>(-5));
    blobmsg_close_table(b.get(), t);
    EXPECT_EQ(jx::host::blob_to_json(b.head()).dump(),
              R"([{"timestamp":1700000000,"name":"ab\"c","data":"3q2+7wE=","size":-5}])");
}

// A blob from a plugin may be malformed: one rule, blobmsg's own check,
// decides what is shown. A table member's name comes only from its name
// header, never from its payload ("ABCD" would read as the name "CD").
TEST(HostBlobs, MalformedAttributesAreLeftOutOfTablesAndNullInArrays) {
    enum Bad { kNoNameHeader, kEmptyName, kCutName, kStringWithoutNul, kUnknownType };
    // Adds one malformed attribute, by hand where the builders refuse to.
    auto add_bad = [](blob_buf *b, Bad bad) {
        blob_attr *a = nullptr;
        switch (bad) {
        case kNoNameHeader: blob_put(b, BLOBMSG_TYPE_INT32, "ABCD", 4); return;
        case kEmptyName: blobmsg_add_u32(b, nullptr, 7); return;
        case kCutName: {
            const uint8_t header[] = {0x00, 0x10, 'a', 'b', 0, 0, 0, 0};  // a name of 16 bytes in 6
            a = blob_put(b, BLOBMSG_TYPE_INT16, header, sizeof header);
            break;
        }
        case kStringWithoutNul: {
            const uint8_t named[] = {0x00, 0x01, 's', 0, 'x', 'y', 'z', 'w'};  // name "s", text unended
            a = blob_put(b, BLOBMSG_TYPE_STRING, named, sizeof named);
            break;
        }
        case kUnknownType: {
            const uint8_t named[] = {0x00, 0x01, 'u', 0, 1, 2, 3, 4};
            a = blob_put(b, BLOBMSG_TYPE_LAST + 1, named, sizeof named);
            break;
        }
        }
        a->id_len |= cpu_to_be32(BLOB_ATTR_EXTENDED);
    };
    struct Case {
        Bad bad;
        const char *in_table, *in_array;
    };
    const Case cases[] = {
        // Unnamed is right in an array: the value stands.
        {kNoNameHeader, R"({"name":"x","size":3})", R"(["x",1094861636,3])"},
        {kEmptyName, R"({"name":"x","size":3})", R"(["x",7,3])"},
        {kCutName, R"({"name":"x","size":3})", R"(["x",null,3])"},
        {kStringWithoutNul, R"({"name":"x","size":3})", R"(["x",null,3])"},
        {kUnknownType, R"({"name":"x","size":3})", R"(["x",null,3])"},
    };
    for (const Case &c : cases) {
        for (bool array : {false, true}) {
            BlobBuf b(array ? BLOBMSG_TYPE_ARRAY : BLOBMSG_TYPE_TABLE);
            blobmsg_add_string(b.get(), "name", "x");
            add_bad(b.get(), c.bad);
            blobmsg_add_u32(b.get(), "size", 3);
            EXPECT_EQ(jx::host::blob_to_json(b.head()).dump(), array ? c.in_array : c.in_table) << c.bad;
        }
    }
}

TEST(HostBlobs, Base64) {
    const uint8_t bytes[] = {'f', 'o', 'o', 'b', 'a', 'r'};
    const char *expected[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy"};
    for (size_t n = 0; n <= sizeof bytes; n++) EXPECT_EQ(jx::host::base64(bytes, n), expected[n]);
}

TEST(HostDates, UtcFormats) {
    EXPECT_EQ(jx::host::format_date(0), "01/01/1970 00:00:00");
    EXPECT_EQ(jx::host::format_iso_8601(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(jx::host::format_date(1700000000), "14/11/2023 22:13:20");
    EXPECT_EQ(jx::host::format_iso_8601(1700000000), "2023-11-14T22:13:20Z");

    BlobBuf b(BLOBMSG_TYPE_TABLE);
    EXPECT_EQ(jx_blobmsg_add_date(b.get(), 86399, "date"), 0);
    EXPECT_EQ(jx_blobmsg_add_iso_8601_date(b.get(), 86399, "date_iso_8601"), 0);
    EXPECT_EQ(jx::host::blob_to_json(b.head()).dump(),
              R"({"date":"01/01/1970 23:59:59","date_iso_8601":"1970-01-01T23:59:59Z"})");
}

TEST(HostLog, CapturesLevelAndTextAndCountsCollections) {
    jx::host::log_clear();
    _log(JX_LOG_ERROR, "Failed to open database '%s'\n", "/x");
    jx_counter counter{};
    EXPECT_EQ(_log_with_count(&counter, JX_LOG_PROGRESS, -1, "\n"), 1);
    EXPECT_EQ(_log_with_count(&counter, JX_LOG_PROGRESS, -1, "\n"), 2);
    std::vector<jx::host::LogLine> lines = jx::host::log_take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (jx::host::LogLine{JX_LOG_ERROR, "Failed to open database '/x'\n"}));
    EXPECT_TRUE(jx::host::log_take().empty());
}

// jx-host keeps only the lines it shows or needs for its errors; the rest
// are dropped before formatting, and collections are still counted.
TEST(HostLog, LinesBelowTheCaptureLevelAreDroppedAndStillCounted) {
    jx::host::log_clear();
    jx::host::log_set_capture_level(JX_LOG_ERROR);
    jx_counter counter{};
    _log(JX_LOG_PROGRESS, "Repeat\n");
    EXPECT_EQ(_log_with_count(&counter, JX_LOG_PROGRESS, -1, "%s", "progress\n"), 1);
    _log(JX_LOG_ERROR, "Failed to open database '%s'\n", "/x");
    jx::host::log_set_capture_level(JX_LOG_PROGRESS);
    _log(JX_LOG_PROGRESS, "Repeat\n");
    EXPECT_EQ(jx::test::logs(),
              (jx::test::Log{{JX_LOG_ERROR, "Failed to open database '/x'\n"}, {JX_LOG_PROGRESS, "Repeat\n"}}));
}

}  // namespace

namespace {

// Record names come from the database as bytes: debug output must not end
// the process on text that is not UTF-8.
TEST(HostBlobs, DebugOutputSurvivesInvalidUtf8) {
    BlobBuf b(BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(b.get(), "name", "bad\xff");
    jx::host::debug_set_blobs(true);
    testing::internal::CaptureStderr();
    jx_debug_blob("routine", 412, b.head());
    std::string err = testing::internal::GetCapturedStderr();
    jx::host::debug_set_blobs(false);
    EXPECT_NE(err.find("debug routine:412 {\"name\":\"bad"), std::string::npos) << err;
}

}  // namespace

namespace {

// A plugin whose dependency the loader cannot find: the error names the
// file that needs it and the two ways to point the loader at it.
TEST(HostPlugins, AMissingDependencyIsNamedWithTheFileThatNeedsIt) {
    std::string error;
    EXPECT_EQ(jx::host::load_plugin(JX_NEEDS_DEPENDENCY_PLUGIN, &error), nullptr);
    EXPECT_NE(error.find("'" JX_NEEDS_DEPENDENCY_PLUGIN "' needs 'libjx_test_dependency.so'"), std::string::npos)
        << error;
    EXPECT_NE(error.find("LD_LIBRARY_PATH"), std::string::npos) << error;
    EXPECT_NE(error.find("-Wl,-rpath,'$ORIGIN'"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
}

TEST(HostPlugins, LoaderMessagesThatNameAMissingLibrary) {
    const std::string plugin = JX_NEEDS_DEPENDENCY_PLUGIN;
    struct Case {
        std::string error;
        std::string hint;  // a part of the hint; empty: no hint
    };
    const Case cases[] = {
        {"libjx_test_dependency.so: cannot open shared object file: No such file or directory",
         "' needs 'libjx_test_dependency.so' and the loader did not find it"},
        {"Error loading shared library libjx_test_dependency.so: No such file or directory (needed by " + plugin + ")",
         "' needs 'libjx_test_dependency.so' and the loader did not find it"},
        // A library the plugin does not name itself: one of its dependencies needs it.
        {"libother.so.1: cannot open shared object file: No such file or directory",
         "a library that '" + plugin + "' needs, needs 'libother.so.1'"},
        // The plugin itself missing, or another kind of failure: the loader's words suffice.
        {plugin + ": cannot open shared object file: No such file or directory", ""},
        {plugin + ": undefined symbol: jx_missing", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        std::string hint = jx::host::missing_library_hint(plugin, c.error);
        if (c.hint.empty()) {
            EXPECT_EQ(hint, "");
        } else {
            EXPECT_NE(hint.find(c.hint), std::string::npos) << hint;
            EXPECT_NE(hint.find("(the plugin has no RUNPATH)"), std::string::npos) << hint;
        }
    }
}

}  // namespace
