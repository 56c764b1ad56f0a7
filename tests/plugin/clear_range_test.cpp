// The range of ids known to hold nothing for a sender: where reads start,
// what they learn, and what is forgotten when ids go away.
#include <gtest/gtest.h>

#include <stdint.h>

#include "clear_range.h"

namespace {

clear_range at(int32_t from, int32_t to) {
    clear_range r{};
    r.from = from;
    r.to = to;
    return r;
}

TEST(ClearRange, StartSkipsTheRangeOnlyFromInsideIt) {
    struct Case {
        int32_t from, to, last, start;
    } cases[] = {
        {5, 5, 5, 6},     // empty: right after the progress
        {5, 20, 5, 21},   // progress at the range's start
        {5, 20, 12, 21},  // progress inside
        {5, 20, 20, 21},  // progress at its end: nothing left to skip
        {5, 20, 4, 5},    // below: the range says nothing about id 5
        {5, 20, 30, 31},  // above
        {0, 0, 0, 1},     // the zero state
    };
    for (const Case &c : cases) {
        EXPECT_EQ(at(c.from, c.to).start(c.last), c.start) << c.from << ".." << c.to << " last " << c.last;
    }
}

TEST(ClearRange, LearnsWhatAReadFoundAndJoinsEmptyReads) {
    struct Case {
        clear_range before;
        int32_t start;
        int rows;
        int32_t last_id;
        int64_t end;
        int32_t from, to;
    } cases[] = {
        {at(0, 0), 1, 3, 7, 10, 7, 10},                     // rows handed over: clear from the last of them
        {at(0, 0), 1, 3, 7, 7, 7, 7},                       // the read stopped at its last row
        {at(0, 0), 1, 0, -1, 10, 0, 10},                    // nothing: clear from before the start
        {at(2, 10), 11, 0, -1, 30, 2, 30},                  // nothing, right after the range: joined
        {at(2, 10), 15, 0, -1, 30, 14, 30},                 // nothing, apart from it: a new range
        {at(2, 10), 11, 0, -1, 10, 2, 10},                  // nothing read at all
        {at(0, 0), 1, 0, -1, INT64_MAX, 0, INT32_MAX - 1},  // the next start stays an int
    };
    for (const Case &c : cases) {
        clear_range r = c.before;
        r.learn(c.start, c.rows, c.last_id, c.end);
        EXPECT_EQ(r.from, c.from) << "start " << c.start << " end " << c.end;
        EXPECT_EQ(r.to, c.to) << "start " << c.start << " end " << c.end;
    }
}

TEST(ClearRange, ForgetsWhenTheNewestIdFallsBelowIt) {
    clear_range r = at(5, 20);
    r.forget_above(20, 5);
    EXPECT_EQ(r.to, 20);  // the newest row is still there
    r.forget_above(19, 5);
    EXPECT_EQ(r.from, 5);
    EXPECT_EQ(r.to, 5);
    EXPECT_EQ(r.start(5), 6);
}

TEST(ClearRange, ResetLeavesNothingKnown) {
    clear_range r = at(5, 20);
    r.reset(0);
    EXPECT_EQ(r.start(0), 1);
    EXPECT_EQ(r.start(12), 13);
}

}  // namespace
