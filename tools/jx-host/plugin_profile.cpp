/*
 * Tells the rest of jx-host what a plugin's options, tables and log lines mean. profile_of picks
 * the OPC UA profile or a nearly empty one from the descriptor. That profile then drives kind_of,
 * which sorts log lines by their text, and names the options a NameFilter is filled from.
 */
#include "plugin_profile.h"

#include <sqlite3.h>

#include <cstring>

#include "opcua_facts.h"

namespace jx::host {

const PluginProfile &opcua_profile() {
    // Initialised by position: the values must stay in the order PluginProfile declares its
    // fields, or a string lands unnoticed in a neighbouring field.
    static const PluginProfile p{
        "opcua_db",
        OPCUA_TABLE,
        {{COL_ID, OPCUA_COLUMN_ID}, {COL_NAME, OPCUA_COLUMN_NAME}, {COL_DATA, OPCUA_COLUMN_DATA}},
        "opcua_filter",
        "name",
        "opcua_filter_name",
        "opcua_filter_invert",
        OPCUA_LAST_CARRIED_ID,
        {{OPCUA_LINE_TABLE_RESET_HEAD, OPCUA_LINE_TABLE_RESET_TAIL, PluginLine::table_reset},
         {OPCUA_LINE_TABLE_REWOUND_HEAD, OPCUA_LINE_TABLE_REWOUND_TAIL, PluginLine::table_reset},
         {OPCUA_LINE_PASSED_WINDOW_HEAD, OPCUA_LINE_PASSED_WINDOW_TAIL, PluginLine::passed_window},
         {OPCUA_LINE_DB_HEAD, OPCUA_LINE_DB_REPLACED_TAIL, PluginLine::database_replaced},
         {OPCUA_LINE_DB_HEAD, OPCUA_LINE_DB_CHANGED_TAIL, PluginLine::database_replaced},
         {OPCUA_LINE_READ_FAILED_HEAD, "", PluginLine::interrupted_read},
         {OPCUA_LINE_SAVE_FAILED_HEAD, "", PluginLine::failed_save},
         {OPCUA_LINE_SAVED_AGAIN_HEAD, OPCUA_LINE_SAVED_AGAIN_TAIL, PluginLine::saved_again}},
        OPCUA_COLUMN_NAME,
        "opcua_segments"};
    return p;
}

PluginProfile profile_of(const jx_plugin &plugin) {
    const bool opcua = plugin.name && std::strcmp(plugin.name, "opcua") == 0;
    PluginProfile p = opcua ? opcua_profile() : PluginProfile{};
    for (uint32_t i = 0; plugin.options && i < plugin.options->count; i++) {
        const jx_option &o = plugin.options->options[i];
        size_t n = o.name ? std::strlen(o.name) : 0;
        if (o.type != JX_OPTION_TEXT) continue;
        // n > 3 keeps out a bare "_db"; "x_db" has n = 4 and is compared from index 1.
        bool named = opcua ? p.db_option == o.name : n > 3 && std::strcmp(o.name + n - 3, "_db") == 0;
        if (!named) continue;
        p.db_option = o.name;
        return p;
    }
    // Without such an option the name is cleared, so that callers look for no database.
    p.db_option.clear();
    return p;
}

PluginLine kind_of(const PluginProfile &profile, const std::string &line) {
    for (const KnownLine &k : profile.known_lines) {
        // The length test stops prefix and suffix from sharing characters ("abc" and "cd" would
        // otherwise match "abcd") and keeps the subtraction below from wrapping.
        if (line.size() >= k.prefix.size() + k.suffix.size() && line.compare(0, k.prefix.size(), k.prefix) == 0 &&
            line.compare(line.size() - k.suffix.size(), k.suffix.size(), k.suffix) == 0)
            return k.kind;
    }
    return PluginLine::other;
}

bool NameFilter::passes(const char *name) const {
    if (!on || patterns.empty()) return true;
    if (!name) return false;
    bool any = false;
    for (const std::string &p : patterns) any = any || sqlite3_strlike(p.c_str(), name, 0) == 0;
    // Inverted, a match gives true != true, so the record is held back.
    return any != invert;
}

}  // namespace jx::host
