// The columns of opcua_data as the queries read them: by position, and by
// the names the SQL uses.
#ifndef JX_PLUGIN_LAYOUT_CHECK_H
#define JX_PLUGIN_LAYOUT_CHECK_H

#include <sqlite3.h>

struct opcua_priv;

// In zero-filled session memory: nothing checked.
struct layout_check {
    int reprepared;  // the data queries' re-preparations when their columns were last checked
    bool holds;      // whether they were laid out as read then
};

// Logs and returns false when the data query's columns are not laid out as
// the writing service makes them: id, name and data at 0, 2 and 4, and the
// time and the size not the other way round at 1 and 3.
bool opcua_columns_as_read(sqlite3_stmt *data_stmt);

// After set-up prepared the data queries, whose columns it checked.
void opcua_layout_start(opcua_priv *priv);

// Whether the columns of a data query just stepped are laid out as read.
// SQLite prepares a data query again by itself whenever the schema moved (a
// table dropped and made again with other columns, a column dropped), and
// SELECT * then reads the new layout: the columns are checked again before
// any row of it goes out, as set-up checks them. A layout that fails is
// refused at every call, the records waiting, until the table is mended,
// which SQLite sees as another change.
bool opcua_layout_holds(opcua_priv *priv, sqlite3_stmt *stepped);

#endif
