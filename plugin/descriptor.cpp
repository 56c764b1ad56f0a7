// Descriptor of the OPC UA input plugin and its registration on load.
#include "descriptor.h"

#include "callbacks.h"
#include "jx_blobmsg.h"
#include "opcua_priv.h"

namespace {

const struct jx_choice opcua_filter_choices[] = {
    {"all", "All", OPCUA_FILTER_ALL},
    {"name", "Name", OPCUA_FILTER_NAME},
    {nullptr, nullptr, 0},
};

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
             .element_type = BLOBMSG_TYPE_STRING,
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

const struct jx_attr opcua_attr[] = {
    {.name = "name", .description = "OPC UA value group name", .type = BLOBMSG_TYPE_STRING},
    {.name = "timestamp", .description = "Date (Linux timestamp)", .type = BLOBMSG_TYPE_INT64},
    {.name = "date", .description = "Date (Day/Month/Year Hour:Minute:Second)", .type = BLOBMSG_TYPE_STRING},
    {.name = "bdate", .description = "Binary Date (binary Linux timestamp, UINT32BE)", .type = BLOBMSG_TYPE_UNSPEC},
    {.name = "date_iso_8601", .description = "Date in ISO 8601 format", .type = BLOBMSG_TYPE_STRING},
    {.name = "size", .description = "Data size in bytes", .type = BLOBMSG_TYPE_INT32},
    {.name = "data", .description = "OPC UA value group data", .type = BLOBMSG_TYPE_UNSPEC},
    {},
};

struct jx_plugin opcua_plugin = {
    .host_words = {nullptr, nullptr},
    .version = "7.23.3",
    .name = "opcua",
    .description = "Input plugin for OPC UA information",
    .number1 = 1,
    .number2 = 16,
    .routine = routine,
    .callback2 = nullptr,
    .format = opcua_format,
    .teardown = opcua_teardown,
    .callback5 = nullptr,
    .status = opcua_status,
    .callback7 = nullptr,
    .callback8 = nullptr,
    .attrs = opcua_attr,
    .options = JX_OPTION_BLOCK_HEAD(opcua_options),
    .priv_size = sizeof(opcua_priv),
};

__attribute__((constructor)) void init_opcua(void) { jx_register_plugin(&opcua_plugin); }

}  // extern "C"
