// The ids after a filtered sender's progress that its reads found to hold
// nothing for it, and their look again: a row among them may become the
// sender's after it was examined (a name set after the insert, a row
// written below the newest id).
#ifndef JX_PLUGIN_SKIPPED_IDS_H
#define JX_PLUGIN_SKIPPED_IDS_H

#include <stdint.h>

#include "clear_range.h"
#include "table_watch.h"

struct opcua_priv;

// In zero-filled session memory: nothing skipped.
struct skipped_ids {
    clear_range range;
    int32_t recheck_below;  // where the next look again starts; the range's top when outside it
};

// Nothing skipped past `last`: a new set-up, or a progress that moved.
inline void opcua_skipped_start(skipped_ids *s, int32_t last) { s->range.reset(last); }

// After the watch: ids that may come again are skipped no more, and after
// another connection's commit some ids of the range are looked at again; a
// row found there ends the range, so that the read starts after the
// progress.
void opcua_skipped_after_watch(opcua_priv *priv, const table_facts &f, const watch_report &report);

#endif
