// Table mode (opcua_object): a blob holds one record, and whether more
// than opcua_segments wait is read from a count of ids and names, kept from
// call to call, so that a call steps a few rows whatever opcua_segments is.
#ifndef JX_PLUGIN_TABLE_MODE_H
#define JX_PLUGIN_TABLE_MODE_H

#include <stdint.h>

#include "read_stages.h"

// The rows waiting after `after`, counted at `data_version`: `rows` of them
// up to `last`, the first `first`, the one after it `second`. In
// zero-filled session memory: no count.
struct table_mode_count {
    bool valid;
    uint32_t data_version;
    int64_t after, first, second, last, end;
    int64_t rows;
};

// A count made on another connection says nothing of this one.
inline void opcua_table_mode_start(table_mode_count *c) { c->valid = false; }

// After a fill that took its one record: whether more than segments wait,
// into fill->more, and the row after it, into fill->next_id (the end
// RAN_OUT when there is none). False, logged, when a count fails.
bool opcua_table_mode_answer(opcua_priv *priv, const read_plan &plan, const table_facts &f, int32_t segments,
                             read_fill *fill);

#endif
