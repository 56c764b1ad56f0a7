#include "plugin_profile.h"

#include <cstring>

namespace jx::host {

const PluginProfile &opcua_profile() {
    static const PluginProfile p{"opcua_db",     "",     "opcua_data",       {{0, "id"}, {2, "name"}, {4, "data"}},
                                 "opcua_filter", "name", "opcua_filter_name"};
    return p;
}

PluginProfile profile_of(const jx_plugin &plugin) {
    const bool opcua = plugin.name && std::strcmp(plugin.name, "opcua") == 0;
    PluginProfile p = opcua ? opcua_profile() : PluginProfile{};
    for (uint32_t i = 0; plugin.options && i < plugin.options->count; i++) {
        const jx_option &o = plugin.options->options[i];
        size_t n = o.name ? std::strlen(o.name) : 0;
        if (o.type != JX_OPTION_TEXT) continue;
        bool named = opcua ? p.db_option == o.name : n > 3 && std::strcmp(o.name + n - 3, "_db") == 0;
        if (!named) continue;
        p.db_option = o.name;
        p.default_db = o.value.text ? o.value.text : "";
        return p;
    }
    p.db_option.clear();
    return p;
}

}  // namespace jx::host
