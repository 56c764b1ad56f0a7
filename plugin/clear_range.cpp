#include "clear_range.h"

void clear_range::reset(int32_t last) {
    from = last;
    to = last;
    stale = false;
}

int32_t clear_range::start(int32_t last) const { return covers(last) ? to + 1 : last + 1; }

void clear_range::learn(int32_t start, int rows, int32_t last_id, int64_t end) {
    if (end > INT32_MAX - 1) end = INT32_MAX - 1;  // the next start must stay an int
    auto clear_end = static_cast<int32_t>(end);
    if (rows > 0) {
        from = last_id;
        to = clear_end > last_id ? clear_end : last_id;
        stale = false;
    } else if (clear_end >= start) {
        // Nothing for this sender from start on: joined to the ids skipped
        // to get there, or a range of its own.
        if (start - 1 != to) {
            from = start - 1;
            stale = false;
        }
        to = clear_end;
    }
}

void clear_range::forget_above(int64_t newest, int32_t last) {
    if (newest < to) reset(last);
}
