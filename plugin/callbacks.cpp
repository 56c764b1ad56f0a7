// Format, delivery status and teardown callbacks.
extern "C" {
#include <libubox/blobmsg.h>
}

#include "callbacks.h"
#include "opcua_priv.h"
#include "options.h"
#include "progress.h"

extern "C" {

int opcua_format(jx_instance *inst) {
    auto *priv = static_cast<opcua_priv *>(inst->priv);
    priv->blob_type = opcua_flag_option(inst, OPCUA_OPTION_OBJECT) ? BLOBMSG_TYPE_TABLE : BLOBMSG_TYPE_ARRAY;
    return 0;
}

// A delivered blob commits its last record, in memory and for this sender in
// sent_id_table; a failed one moves nothing, so it is read again.
void opcua_status(jx_instance *inst, int status) {
    auto *priv = static_cast<opcua_priv *>(inst->priv);
    _log(JX_LOG_PROGRESS, "Status got from output plugin %d sent ID %d\n", status, priv->last_sent_id);
    if (status != 0) return;
    _log(JX_LOG_PROGRESS, "Status  %d updating\n", status);
    opcua_progress_move(priv, progress_move::CONFIRMED, 0);
    opcua_progress_save(priv);
}

int opcua_teardown(jx_instance *inst) {
    auto *priv = static_cast<opcua_priv *>(inst->priv);
    opcua_close(priv, true);
    return 0;
}

}  // extern "C"
