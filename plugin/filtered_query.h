// Preparing the plugin's queries of jx_build_query's format, with the
// sender's name filter.
#ifndef JX_PLUGIN_FILTERED_QUERY_H
#define JX_PLUGIN_FILTERED_QUERY_H

#include <sqlite3.h>

#include "jx_blobmsg.h"

// The sender's name filter: the fragment from jx_prepare_query_ext and the
// patterns it binds, or none (both null).
struct name_filter {
    const char *fragment;
    blob_attr *patterns;
    unsigned count;
};

// Prepares the query of `format` on opcua_data with the filter's fragment
// into *out and binds the patterns. False, logged (by SQLite's reason or
// the binder), when a step fails: a pattern left unbound would match
// nothing, and the records only it lets through would be passed over.
bool opcua_prepare_filtered(sqlite3 *db, const char *format, const name_filter &filter, sqlite3_stmt **out);

#endif
