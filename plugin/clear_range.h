// The ids right behind a sender's progress that are known to hold no record
// for it, so that a filtered sender looks at each row once.
#ifndef JX_PLUGIN_CLEAR_RANGE_H
#define JX_PLUGIN_CLEAR_RANGE_H

#include <stdint.h>

// No record for this sender has an id in (from, to]. A plain struct: it
// lives in the session, which is zero-filled memory from sqlite3_malloc.
struct clear_range {
    int32_t from;
    int32_t to;
    // Learned, in part at least, before another connection's commit: its
    // rows may have changed since they were examined.
    bool stale;

    // Nothing known past last: the range is empty at it.
    void reset(int32_t last) {
        from = last;
        to = last;
        stale = false;
    }
    // Whether a read after last starts past ids the range skips.
    bool covers(int32_t last) const { return from <= last && last < to; }
    // Where a read after the last delivered id starts: after the range when
    // last lies in it, else right after last.
    int32_t start(int32_t last) const { return covers(last) ? to + 1 : last + 1; }
    // After a read from `start` whose rows for this sender in [start, end]
    // were exactly the `rows` handed over, the last of them `last_id`.
    void learn(int32_t start, int rows, int32_t last_id, int64_t end) {
        if (end > INT32_MAX - 1) end = INT32_MAX - 1;  // the next start must stay an int
        auto clear_end = static_cast<int32_t>(end);
        if (rows > 0) {
            from = last_id;
            to = clear_end > last_id ? clear_end : last_id;
            stale = false;
        } else if (clear_end >= start) {
            // Nothing for this sender from start on: joined to the ids
            // skipped to get there, or a range of its own.
            if (start - 1 != to) {
                from = start - 1;
                stale = false;
            }
            to = clear_end;
        }
    }
    // The newest id of the table is `newest`: ids above it that the range
    // covers are gone and may come again with other rows, so the range is
    // dropped back to `last` when it reaches past newest.
    void forget_above(int64_t newest, int32_t last) {
        if (newest < to) reset(last);
    }
    // Another connection committed since the range was learned.
    void commit_seen() { stale = from < to; }
};

#endif
