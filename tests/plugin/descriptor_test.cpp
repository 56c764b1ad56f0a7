// The descriptor as the host reads it after loading the plugin.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "jx_host.h"
#include "test_support.h"
#include "opcua_priv.h"

namespace {

const jxh::Plugin &plugin() { return jxtest::plugin_under_test(); }

TEST(Descriptor, RegistersOnceOnLoad) {
    const jxh::Plugin &p = plugin();
    ASSERT_NE(p.desc, nullptr);
    // Loading again takes the same descriptor and runs no constructor.
    EXPECT_EQ(jxh::load_plugin(JX_PLUGIN_PATH, nullptr), &p);
    EXPECT_EQ(jxh::registration_count(), 1);
}

TEST(Descriptor, IdentityAndPrivateSize) {
    const jx_plugin &d = *plugin().desc;
    EXPECT_EQ(d.host_words[0], nullptr);
    EXPECT_EQ(d.host_words[1], nullptr);
    EXPECT_STREQ(d.version, "7.23.3");
    EXPECT_STREQ(d.name, "opcua");
    EXPECT_STREQ(d.description, "Input plugin for OPC UA information");
    EXPECT_EQ(d.number1, 1u);
    EXPECT_EQ(d.number2, 16u);
    EXPECT_EQ(d.callback2, nullptr);
    EXPECT_EQ(d.callback5, nullptr);
    EXPECT_EQ(d.callback7, nullptr);
    EXPECT_EQ(d.callback8, nullptr);
    EXPECT_EQ(d.priv_size, sizeof(opcua_priv));
    if (sizeof(void *) == 4) EXPECT_EQ(d.priv_size, 24u);
}

TEST(Descriptor, AttributeTable) {
    struct Row {
        const char *name, *description;
        uint32_t type;
    };
    const Row expected[] = {
        {"name", "OPC UA value group name", 3},
        {"timestamp", "Date (Linux timestamp)", 4},
        {"date", "Date (Day/Month/Year Hour:Minute:Second)", 3},
        {"bdate", "Binary Date (binary Linux timestamp, UINT32BE)", 0},
        {"date_iso_8601", "Date in ISO 8601 format", 3},
        {"size", "Data size in bytes", 5},
        {"data", "OPC UA value group data", 0},
    };
    const jx_attr *a = plugin().desc->attrs;
    for (const Row &row : expected) {
        ASSERT_NE(a->name, nullptr) << "table ends before " << row.name;
        EXPECT_STREQ(a->name, row.name);
        EXPECT_STREQ(a->description, row.description);
        EXPECT_EQ(a->type, row.type) << row.name;
        EXPECT_EQ(a->reserved[0] | a->reserved[1], 0u);
        a++;
    }
    jx_attr zero{};
    EXPECT_EQ(std::memcmp(a, &zero, sizeof zero), 0) << "the table ends with an all-zero record";
}

TEST(Descriptor, OptionBlock) {
    const jx_option_block &b = *plugin().desc->options;
    for (uint8_t byte : b.reserved) ASSERT_EQ(byte, 0);
    ASSERT_EQ(b.count, 6u);
    EXPECT_EQ(b.zero, 0u);

    const jx_option *o = b.options;
    EXPECT_STREQ(o[0].name, "opcua_db");
    EXPECT_EQ(o[0].type, uint32_t{JX_OPTION_TEXT});
    EXPECT_EQ(o[0].number, 8u);
    EXPECT_STREQ(o[0].value.text, "/var/run/opcua_client/opcua.db");
    EXPECT_STREQ(o[0].description, "Database path");

    EXPECT_STREQ(o[1].name, "opcua_filter");
    EXPECT_EQ(o[1].type, uint32_t{JX_OPTION_SELECT});
    EXPECT_EQ(o[1].value.integer, 0);
    ASSERT_NE(o[1].choices, nullptr);
    EXPECT_STREQ(o[1].choices[0].value, "all");
    EXPECT_STREQ(o[1].choices[0].label, "All");
    EXPECT_EQ(o[1].choices[0].number, 0u);
    EXPECT_STREQ(o[1].choices[1].value, "name");
    EXPECT_STREQ(o[1].choices[1].label, "Name");
    EXPECT_EQ(o[1].choices[1].number, 1u);
    EXPECT_EQ(o[1].choices[2].value, nullptr);
    EXPECT_EQ(o[1].choices[2].label, nullptr);
    EXPECT_EQ(o[1].choices[2].number, 0u);
    EXPECT_STREQ(o[1].description, "Filter type");

    EXPECT_STREQ(o[2].name, "opcua_filter_name");
    EXPECT_EQ(o[2].type, uint32_t{JX_OPTION_LIST});
    EXPECT_EQ(o[2].element_type, 3u);
    EXPECT_EQ(o[2].value.list, nullptr);
    EXPECT_EQ(o[2].count, 0u);
    EXPECT_STREQ(o[2].description, "Filter data by defined OPC UA value group name");

    EXPECT_STREQ(o[3].name, "opcua_filter_invert");
    EXPECT_EQ(o[3].type, uint32_t{JX_OPTION_BOOLEAN});
    EXPECT_EQ(o[3].value.integer, 0);
    EXPECT_STREQ(o[3].description, "Inverts filter condition");

    EXPECT_STREQ(o[4].name, "opcua_segments");
    EXPECT_EQ(o[4].type, uint32_t{JX_OPTION_INTEGER});
    EXPECT_EQ(o[4].min, 1);
    EXPECT_EQ(o[4].max, 512);
    EXPECT_EQ(o[4].value.integer, 1);
    EXPECT_STREQ(o[4].description, "Number of data segmens");

    EXPECT_STREQ(o[5].name, "opcua_object");
    EXPECT_EQ(o[5].type, uint32_t{JX_OPTION_BOOLEAN});
    EXPECT_EQ(o[5].value.integer, 0);
    EXPECT_STREQ(o[5].description, "Format segment as object and not as array element");

    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(o[i].reserved1, 0u) << o[i].name;
        EXPECT_EQ(o[i].reserved2, 0u) << o[i].name;
        EXPECT_EQ(o[i].zero, 0u) << o[i].name;
        if (i != 4) EXPECT_EQ(o[i].min | o[i].max, 0) << o[i].name;
    }
}

}  // namespace
