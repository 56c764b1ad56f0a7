// Preparing the plugin's queries of jx_build_query's format, with the
// sender's name filter.
#ifndef JX_PLUGIN_FILTERED_QUERY_H
#define JX_PLUGIN_FILTERED_QUERY_H

#include <sqlite3.h>

// Prepares the query of `format` on opcua_data into *out, its rows tested
// by `filter` (OPCUA_NAME_PASSES or its counted form, name_match.h; the
// name filter's own LIKE tests in its probe), or by none when it is null.
// False, logged, when SQLite refuses it.
bool opcua_prepare_filtered(sqlite3 *db, const char *format, const char *filter, sqlite3_stmt **out);

#endif
