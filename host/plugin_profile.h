// What jx-host knows of a plugin beyond its descriptor: which option names
// its database, where its records are, which option pairs make a filter,
// the highest progress it can read, and which of its error lines report an
// event rather than a failure. For the OPC UA plugin all of it; for any
// other plugin only the database option, by jx-host's convention: a text
// option whose name ends in "_db".
#ifndef JX_HOST_PLUGIN_PROFILE_H
#define JX_HOST_PLUGIN_PROFILE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jx_plugin.h"

namespace jxh {

// Something that happened to the plugin's source that it logs at its error
// level although the call did not fail: the table started again below the
// last delivered id, or the database file was replaced. The call's records,
// if any, are good, and a call that hands over nothing has nothing yet.
enum class PluginEvent { none, table_reset, database_replaced };

// An error line that reports an event: the plugin's text from its start to
// its variable part, and from there to its end.
struct EventLine {
    std::string prefix, suffix;
    PluginEvent event;
};

struct PluginProfile {
    std::string db_option;                                   // text option holding the database path; empty: none
    std::string default_db;                                  // that option's default in the descriptor
    std::string source_table;                                // table the records come from; empty: unknown
    std::vector<std::pair<int, std::string>> named_columns;  // position, name the plugin's SQL uses
    // A name filter: select option and the choice that turns it on, and the
    // list of LIKE patterns.
    std::string filter_option, filter_choice, filter_list;
    // The highest stored progress the plugin can read; 0: not known, not checked.
    int64_t max_progress_id = 0;
    std::vector<EventLine> event_lines;
};

PluginProfile profile_of(const jx_plugin &plugin);

// The event an error line of the plugin reports; none when it reports a
// failure. line is the plugin's text, without its line end.
PluginEvent event_of(const PluginProfile &profile, const std::string &line);

// The profile of the OPC UA plugin, for commands that read its database
// without loading it.
const PluginProfile &opcua_profile();

}  // namespace jxh

#endif
