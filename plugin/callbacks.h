// The plugin's callbacks, as the descriptor names them.
#ifndef JX_PLUGIN_CALLBACKS_H
#define JX_PLUGIN_CALLBACKS_H

#include "jx_plugin.h"

extern "C" {
int routine(struct jx_instance *inst);
int opcua_format(struct jx_instance *inst);
void opcua_status(struct jx_instance *inst, int status);
int opcua_teardown(struct jx_instance *inst);
}

#endif
