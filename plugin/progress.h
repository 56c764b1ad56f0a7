// Storing a sender's progress in sent_id_table, and telling the operator
// when that fails.
#ifndef JX_PLUGIN_PROGRESS_H
#define JX_PLUGIN_PROGRESS_H

#include <stdint.h>

#include "jx_plugin.h"
#include "opcua_priv.h"

// Stores id as this sender's last sent id with the statement the set-up
// prepared; needs an open database. Memory moves on whatever happens here: a
// failed save only means that a restart sends again what the stored id does
// not cover. So a failure is logged at level 4 with SQLite's reason when
// saving starts to fail and then at every kFailedSavesPerLine-th failure in
// a row, and the first save that succeeds again says at level 1 how many
// failed. A save that finds no sent_id_table or no row of the sender closes
// the state (opcua_close), so that the next call's set-up makes them again.
void opcua_store_progress(opcua_priv *priv, int32_t id);

constexpr uint32_t kFailedSavesPerLine = 100;

#endif
