// The database file under an open connection: still the one it opened?
#ifndef JX_PLUGIN_DATABASE_FILE_H
#define JX_PLUGIN_DATABASE_FILE_H

#include <stdint.h>

#include <sqlite3.h>

#include "jx_plugin.h"

struct opcua_priv;

// The start of a database file's header, read to tell that the file is
// still the database the connection opened.
#define OPCUA_STABLE_HEADER 24

// In zero-filled session memory: nothing read.
struct file_identity {
    bool known;
    uint8_t header[OPCUA_STABLE_HEADER];
};

// Reads the header of the connection's file, after set-up.
void opcua_file_learn(file_identity *file, sqlite3 *db);

// Closes the state when the database file was deleted or replaced under the
// open connection, or truncated or written over in place, so that the next
// call sets up on what is now at the path.
void opcua_close_if_replaced(jx_instance *inst, opcua_priv *priv);

#endif
