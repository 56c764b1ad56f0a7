// What jx-host knows of a plugin beyond its descriptor: which option names
// its database, where its records are, which option pairs make a filter,
// the highest progress it can read, and which of its lines report an event
// or a progress save rather than a failed call. For the OPC UA plugin all of it; for any
// other plugin only the database option, by jx-host's convention: a text
// option whose name ends in "_db".
#ifndef JX_HOST_PLUGIN_PROFILE_H
#define JX_HOST_PLUGIN_PROFILE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "jx_plugin.h"

namespace jx::host {

// What a line of the plugin reports, for the lines jx-host knows by their
// text. The events are logged at the plugin's error level although the call
// did not fail: the table started again below the last delivered id, or the
// database file was replaced; the call's records, if any, are good, and a
// call that hands over nothing has nothing yet. A failed save and the
// notice that saving works again may come with any callback (the plugin
// also saves when its table is reset).
// An interrupted read stopped at an error (a damaged page, say) after some
// records: those are good and handed over, the rest waits; with nothing
// handed over the same line is a failed collection. A passed window is a
// notice: rows that hold nothing for the sender were examined and its
// progress stored past them, so a call after it has more to examine
// although this one handed over nothing.
enum class PluginLine {
    other,
    table_reset,
    database_replaced,
    interrupted_read,
    failed_save,
    saved_again,
    passed_window
};

// A line known by its text: from its start to its variable part, and from
// there to its end.
struct KnownLine {
    std::string prefix, suffix;
    PluginLine kind;
};

struct PluginProfile {
    std::string db_option;                                   // text option holding the database path; empty: none
    std::string source_table;                                // table the records come from; empty: unknown
    std::vector<std::pair<int, std::string>> named_columns;  // position, name the plugin's SQL uses
    // A name filter: select option and the choice that turns it on, and the
    // list of LIKE patterns.
    std::string filter_option, filter_choice, filter_list;
    std::string filter_invert;  // boolean option: deliver the names that match none

    // The highest stored progress the plugin can read; 0: not known, not checked.
    int64_t max_progress_id = 0;
    std::vector<KnownLine> known_lines;
    // The column the name filter matches; empty: no filter known.
    std::string filter_column;
    // The option that bounds the records of one blob; empty: not known.
    std::string batch_option;
};

PluginProfile profile_of(const jx_plugin &plugin);

// A sender's name filter as the plugin applies it: a record whose name
// matches one of the LIKE patterns is delivered (inverted: one that matches
// none); a record without a name never is. Off: every record is delivered.
struct NameFilter {
    bool on = false;
    bool invert = false;
    std::vector<std::string> patterns;
    bool passes(const char *name) const;
};

// What a line of the plugin reports; other when the profile does not know
// it. line is the plugin's text, without its line end.
PluginLine kind_of(const PluginProfile &profile, const std::string &line);

// Whether a line of that kind is an event, which fails nothing.
inline bool is_event(PluginLine kind) {
    return kind == PluginLine::table_reset || kind == PluginLine::database_replaced;
}

// The profile of the OPC UA plugin, for commands that read its database
// without loading it.
const PluginProfile &opcua_profile();

}  // namespace jx::host

#endif
