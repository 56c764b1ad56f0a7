// The collection routine: opens the database on the first call, then hands
// the host up to opcua_segments records newer than the last delivered one.
#include "batch_read.h"
#include "callbacks.h"
#include "database_file.h"
#include "opcua_priv.h"
#include "options.h"
#include "progress.h"
#include "setup.h"

namespace {

// The buffer of one call, freed on every path.
struct call_blob {
    blob_buf buf{};
    ~call_blob() { blob_buf_free(&buf); }
};

}  // namespace

extern "C" int routine(jx_instance *inst) {
    auto *priv = static_cast<opcua_priv *>(inst->priv);
    if (priv->db) opcua_close_if_replaced(inst, priv);
    if (!priv->db && !opcua_setup(inst, priv)) return JX_ROUTINE_NOTHING;

    call_blob batch;
    read_result read = opcua_read_batch(priv, opcua_int_option(inst, OPCUA_OPTION_SEGMENTS), &batch.buf);
    opcua_progress_save(priv);  // outside the read transaction, so that the write commits at once
    if (read.result == JX_ROUTINE_NOTHING) return read.result;
    jx_plugin_set_data(inst, batch.buf.head);
    jx_debug_blob("routine", 412, batch.buf.head);
    opcua_progress_move(priv, progress_move::HANDED_OVER, read.last_id);
    if (read.result == JX_ROUTINE_DONE) _log_with_count(&inst->counter, JX_LOG_PROGRESS, -1, "\n");
    return read.result;
}
