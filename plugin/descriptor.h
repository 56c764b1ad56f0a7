// The plugin's descriptor, its attribute table and its options.
#ifndef JX_PLUGIN_DESCRIPTOR_H
#define JX_PLUGIN_DESCRIPTOR_H

#include "jx_helpers.h"
#include "jx_plugin.h"

// Positions of the options in the option block.
enum opcua_option {
    OPCUA_OPTION_DB,
    OPCUA_OPTION_FILTER,
    OPCUA_OPTION_FILTER_NAME,
    OPCUA_OPTION_FILTER_INVERT,
    OPCUA_OPTION_SEGMENTS,
    OPCUA_OPTION_OBJECT,
    OPCUA_OPTION__MAX
};

// Value of the select option opcua_filter that selects the name filter.
enum { OPCUA_FILTER_ALL = 0, OPCUA_FILTER_NAME = 1 };

extern "C" {
JX_API extern const struct jx_attr opcua_attr[];
JX_API extern struct jx_plugin opcua_plugin;
JX_API void init_opcua(void);
}

#endif
