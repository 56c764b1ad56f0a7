// What jx-host knows of a plugin beyond its descriptor: which option names
// its database, where its records are and which option pairs make a
// filter. For the OPC UA plugin all of it; for any other plugin only the
// database option, by jx-host's convention: a text option whose name ends
// in "_db".
#ifndef JX_HOST_PLUGIN_PROFILE_H
#define JX_HOST_PLUGIN_PROFILE_H

#include <string>
#include <utility>
#include <vector>

#include "jx_plugin.h"

namespace jx::host {

struct PluginProfile {
    std::string db_option;                                   // text option holding the database path; empty: none
    std::string default_db;                                  // that option's default in the descriptor
    std::string source_table;                                // table the records come from; empty: unknown
    std::vector<std::pair<int, std::string>> named_columns;  // position, name the plugin's SQL uses
    // A name filter: select option and the choice that turns it on, and the
    // list of LIKE patterns.
    std::string filter_option, filter_choice, filter_list;
};

PluginProfile profile_of(const jx_plugin &plugin);

// The profile of the OPC UA plugin, for commands that read its database
// without loading it.
const PluginProfile &opcua_profile();

}  // namespace jx::host

#endif
