// The descriptor as the host reads it after loading the plugin.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "jx_host.h"
#include "opcua_priv.h"
#include "plugin_under_test.h"

namespace {

// Compares the loaded plugin's descriptor with fixed expected values, field by field. The tests
// reach one shared plugin through plugin() and cover its identity, the attribute table, the option
// records and the choices of one option. Attributes and choices carry no count, so they are walked
// with a moving pointer up to an all-zero record, while the option block states its own count.
const jx::host::Plugin &plugin() { return jx::test::plugin_under_test(); }

TEST(Descriptor, RegistersOnceOnLoad) {
    const jx::host::Plugin &p = plugin();
    // The other tests dereference this pointer without a check of their own.
    ASSERT_NE(p.desc, nullptr);
    // Loading again takes the same descriptor and runs no constructor.
    EXPECT_EQ(jx::host::load_plugin(JX_PLUGIN_PATH, nullptr), &p);
    EXPECT_EQ(jx::host::registration_count(), 1);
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
    // Taken from the struct itself, so the expected size follows the pointer width of the build.
    EXPECT_EQ(d.priv_size, sizeof(opcua_priv));
    // The literal size holds only where pointers take four bytes; other builds rely on the sizeof
    // comparison alone.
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
        // Stops the test at a table that is too short. Without it the loop would step over the
        // terminator and read whatever lies behind the table.
        ASSERT_NE(a->name, nullptr) << "table ends before " << row.name;
        EXPECT_STREQ(a->name, row.name);
        EXPECT_STREQ(a->description, row.description);
        EXPECT_EQ(a->type, row.type) << row.name;
        // The OR of both words is zero only if each of them is zero.
        EXPECT_EQ(a->reserved[0] | a->reserved[1], 0u);
        a++;
    }
    // The table ends with an all-zero record.
    EXPECT_EQ(a->name, nullptr);
    EXPECT_EQ(a->description, nullptr);
    EXPECT_EQ(a->type, 0u);
    EXPECT_EQ(a->reserved[0] | a->reserved[1], 0u);
}

TEST(Descriptor, OptionBlock) {
    const jx_option_block &b = *plugin().desc->options;
    for (uint8_t byte : b.reserved) ASSERT_EQ(byte, 0);
    // Must hold before the loop below, which indexes six records without looking at the count
    // again.
    ASSERT_EQ(b.count, 6u);
    EXPECT_EQ(b.zero, 0u);

    // Every field of each record; the default is compared as the member the
    // type names (text for texts, the 64-bit value for the rest, so that a
    // boolean's other bytes are zero too).
    struct Row {
        const char *name;
        uint32_t type, element_type, number;
        int64_t min, max, integer;
        const char *text, *description;
        bool has_choices;
    };
    const Row expected[] = {
        {"opcua_db", JX_OPTION_TEXT, 0, 8, 0, 0, 0, "/var/run/opcua_client/opcua.db", "Database path", false},
        {"opcua_filter", JX_OPTION_SELECT, 0, 0, 0, 0, 0, nullptr, "Filter type", true},
        {"opcua_filter_name", JX_OPTION_LIST, 3, 0, 0, 0, 0, nullptr, "Filter data by defined OPC UA value group name",
         false},
        {"opcua_filter_invert", JX_OPTION_BOOLEAN, 0, 0, 0, 0, 0, nullptr, "Inverts filter condition", false},
        {"opcua_segments", JX_OPTION_INTEGER, 0, 0, 1, 512, 1, nullptr, "Number of data segmens", false},
        {"opcua_object", JX_OPTION_BOOLEAN, 0, 0, 0, 0, 0, nullptr, "Format segment as object and not as array element",
         false},
    };
    for (size_t i = 0; i < std::size(expected); i++) {
        const Row &row = expected[i];
        const jx_option &o = b.options[i];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(o.name, row.name);
        EXPECT_EQ(o.type, row.type);
        EXPECT_EQ(o.element_type, row.element_type);
        EXPECT_EQ(o.number, row.number);
        EXPECT_EQ(o.min, row.min);
        EXPECT_EQ(o.max, row.max);
        // Only opcua_db has a text default. A row with null text is compared through the integer,
        // such as the 1 of opcua_segments, whose range is 1 to 512.
        if (row.text) {
            EXPECT_STREQ(o.value.text, row.text);
        } else {
            EXPECT_EQ(o.value.integer, row.integer);
        }
        EXPECT_EQ(o.count, 0u);
        // Only the presence of choices is compared here; their contents follow after the loop.
        EXPECT_EQ(o.choices != nullptr, row.has_choices);
        EXPECT_STREQ(o.description, row.description);
        EXPECT_EQ(o.reserved1, 0u);
        EXPECT_EQ(o.reserved2, 0u);
        EXPECT_EQ(o.zero, 0u);
    }

    struct Choice {
        const char *value, *label;
        uint32_t number;
    };
    const Choice choices[] = {{"all", "All", 0}, {"name", "Name", 1}};
    // Record 1 is opcua_filter, the one row above that expects choices.
    const jx_choice *c = b.options[1].choices;
    ASSERT_NE(c, nullptr);
    // Two steps leave c on the record after "name", which the checks below expect to be the
    // terminator.
    for (const Choice &want : choices) {
        EXPECT_STREQ(c->value, want.value);
        EXPECT_STREQ(c->label, want.label);
        EXPECT_EQ(c->number, want.number);
        c++;
    }
    EXPECT_EQ(c->value, nullptr) << "the choices end with an all-zero record";
    EXPECT_EQ(c->label, nullptr);
    EXPECT_EQ(c->number, 0u);
}

}  // namespace
