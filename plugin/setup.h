// Opening an instance's database and preparing what its calls use.
#ifndef JX_PLUGIN_SETUP_H
#define JX_PLUGIN_SETUP_H

#include "jx_plugin.h"
#include "opcua_priv.h"

// Opens the database, makes sure of the sender's row, reads the last
// delivered id and prepares the statements. False, logged, with the state
// closed (opcua_close) on any failure.
bool opcua_setup(jx_instance *inst, opcua_priv *priv);

#endif
