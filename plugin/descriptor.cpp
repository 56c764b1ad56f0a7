// Descriptor of the OPC UA input plugin and its registration on load.
#include "descriptor.h"

#include "callbacks.h"
#include "opcua_priv.h"

namespace {

// The option block hands over this array as a bare pointer with no count, so the null row is what
// marks its end; a new choice goes before it.
const struct jx_choice opcua_filter_choices[] = {
    {"all", "All", OPCUA_FILTER_ALL},
    {"name", "Name", OPCUA_FILTER_NAME},
    {nullptr, nullptr, 0},
};

// Has to equal libubox's BLOBMSG_TYPE_STRING, since the elements of that list are group names.
constexpr uint32_t kBlobmsgString = 3;  // element type of opcua_filter_name

// Constant-initialised: the constructor below may run before any dynamic
// initialiser of this file.
JX_OPTION_BLOCK(OPCUA_OPTION__MAX)
opcua_options = {
    .reserved = {},
    .count = OPCUA_OPTION__MAX,
    .zero = 0,
    .options =
        {
            {.name = "opcua_db",
             .type = JX_OPTION_TEXT,
             .number = 8,
             .value = {.text = "/var/run/opcua_client/opcua.db"},
             .description = "Database path"},
            {.name = "opcua_filter",
             .type = JX_OPTION_SELECT,
             .value = {.integer = OPCUA_FILTER_ALL},
             .choices = opcua_filter_choices,
             .description = "Filter type"},
            {.name = "opcua_filter_name",
             .type = JX_OPTION_LIST,
             .element_type = kBlobmsgString,
             .description = "Filter data by defined OPC UA value group name"},
            {.name = "opcua_filter_invert", .type = JX_OPTION_BOOLEAN, .description = "Inverts filter condition"},
            {.name = "opcua_segments",
             .type = JX_OPTION_INTEGER,
             .min = 1,
             .max = 512,
             .value = {.integer = 1},
             .description = "Number of data segmens"},
            {.name = "opcua_object",
             .type = JX_OPTION_BOOLEAN,
             .description = "Format segment as object and not as array element"},
        },
};

}  // namespace

extern "C" {

// Namespace-scope const objects have internal linkage in C++, even inside an extern "C" block; the
// extern declaration in descriptor.h is what exports this table. The null row ends it.
const struct jx_attr opcua_attr[] = {
    {"name", "OPC UA value group name", 3, {0, 0}},
    {"timestamp", "Date (Linux timestamp)", 4, {0, 0}},
    {"date", "Date (Day/Month/Year Hour:Minute:Second)", 3, {0, 0}},
    {"bdate", "Binary Date (binary Linux timestamp, UINT32BE)", 0, {0, 0}},
    {"date_iso_8601", "Date in ISO 8601 format", 3, {0, 0}},
    {"size", "Data size in bytes", 5, {0, 0}},
    {"data", "OPC UA value group data", 0, {0, 0}},
    {nullptr, nullptr, 0, {0, 0}},
};

// Initialised by position, so the order must follow struct jx_plugin. routine, opcua_format and
// opcua_teardown share one signature: swapping two of them would still compile and call the wrong
// one. The last value must stay the size of opcua_priv, the type the callbacks cast inst->priv to.
struct jx_plugin opcua_plugin = {
    {nullptr, nullptr},
    "7.23.3",
    "opcua",
    "Input plugin for OPC UA information",
    1,
    16,
    routine,
    nullptr,
    opcua_format,
    opcua_teardown,
    nullptr,
    opcua_status,
    nullptr,
    nullptr,
    opcua_attr,
    JX_OPTION_BLOCK_HEAD(opcua_options),
    sizeof(opcua_priv),
};

// Runs while the object is being loaded. The descriptor is passed by address, so its members need
// constant initialisers: one computed at run time could still be zero here.
__attribute__((constructor)) void init_opcua(void) { jx_register_plugin(&opcua_plugin); }

}  // extern "C"
