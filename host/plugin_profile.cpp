/*
 * Describes a plugin to the rest of the host and interprets its data by that description.
 * profile_of() starts from the fixed OPC UA profile or an empty one and completes it from the
 * plugin's descriptor; kind_of() then sorts log lines by the profile's known texts.
 * NameFilter::passes() repeats the name filter outside the plugin.
 */
#include "plugin_profile.h"

#include <sqlite3.h>

#include <cstring>

namespace jx::host {

// Built on the first call and shared afterwards. The id limit leaves room for the step to the next
// id: 2147483646 + 1 is the largest signed 32-bit value.
const PluginProfile &opcua_profile() {
    // The plugin reads ids as 32-bit values and reads on from the last one plus 1.
    static const PluginProfile p{
        "opcua_db",
        "",
        "opcua_data",
        {{0, "id"}, {2, "name"}, {4, "data"}},
        "opcua_filter",
        "name",
        "opcua_filter_name",
        "opcua_filter_invert",
        2147483646,
        {{"Table 'opcua_data' has been reset: ", "; it is delivered from its start", PluginLine::table_reset},
         {"Table 'opcua_data' holds other rows at ids it had before (", " are delivered again",
          PluginLine::table_reset},
         {"Ids ", " hold no record for this sender; its progress is stored past them", PluginLine::passed_window},
         {"Database '", "' has been replaced; opening it again", PluginLine::database_replaced},
         {"Database '", "' has been truncated or its header changed; opening it again", PluginLine::database_replaced},
         {"Failed to read records: ", "", PluginLine::interrupted_read},
         {"Failed to store last sent id ", "", PluginLine::failed_save},
         {"Stored last sent id ", " failures", PluginLine::saved_again}},
        "name"};
    return p;
}

PluginProfile profile_of(const jx_plugin &plugin) {
    const bool opcua = plugin.name && std::strcmp(plugin.name, "opcua") == 0;
    PluginProfile p = opcua ? opcua_profile() : PluginProfile{};
    for (uint32_t i = 0; plugin.options && i < plugin.options->count; i++) {
        const jx_option &o = plugin.options->options[i];
        size_t n = o.name ? std::strlen(o.name) : 0;
        if (o.type != JX_OPTION_TEXT) continue;
        // n > 3 demands something before the ending: "x_db" matches, a bare "_db" does not. The
        // first match wins.
        bool named = opcua ? p.db_option == o.name : n > 3 && std::strcmp(o.name + n - 3, "_db") == 0;
        if (!named) continue;
        p.db_option = o.name;
        p.default_db = o.value.text ? o.value.text : "";
        return p;
    }
    // No option matched, so the preset name is dropped too: db_option never names an option the
    // descriptor lacks.
    p.db_option.clear();
    return p;
}

PluginLine kind_of(const PluginProfile &profile, const std::string &line) {
    // The first match in list order decides. The length test keeps prefix and suffix from
    // overlapping in a short line.
    for (const KnownLine &k : profile.known_lines) {
        if (line.size() >= k.prefix.size() + k.suffix.size() && line.compare(0, k.prefix.size(), k.prefix) == 0 &&
            line.compare(line.size() - k.suffix.size(), k.suffix.size(), k.suffix) == 0)
            return k.kind;
    }
    return PluginLine::other;
}

bool NameFilter::passes(const char *name) const {
    if (!on || patterns.empty()) return true;
    // A row without a name fails even an inverted filter, as NULL does in SQL.
    if (!name) return false;
    bool any = false;
    for (const std::string &p : patterns) any = any || sqlite3_strlike(p.c_str(), name, 0) == 0;
    // With the pattern temp%, "Temp1" matches, since LIKE ignores ASCII case, and passes unless
    // invert is set; "flow" passes only with invert.
    return any != invert;
}

}  // namespace jx::host
