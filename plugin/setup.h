// Opening an instance's database and preparing what its calls use.
#ifndef JX_PLUGIN_SETUP_H
#define JX_PLUGIN_SETUP_H

#include "jx_plugin.h"
#include "opcua_priv.h"

// Opens the database, makes sure of the sender's row, reads the last
// delivered id and prepares the statements. False, logged, with the state
// closed (opcua_close) on any failure.
bool opcua_setup(jx_instance *inst, opcua_priv *priv);

// Logs and returns false when the data query's columns are not laid out as
// the writing service makes them (id, name and data at 0, 2 and 4).
bool opcua_columns_as_read(sqlite3_stmt *data_stmt);

// Closes the state when the database file was deleted or replaced under the
// open connection, so that the next call sets up on the new file.
void opcua_close_if_replaced(jx_instance *inst, opcua_priv *priv);

#endif
