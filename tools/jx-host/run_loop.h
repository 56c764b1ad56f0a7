// The host's loop over its senders: format once, then routine; a blob handed
// over goes to the sender's output, and the status callback learns whether
// it was delivered; teardown at the end.
//
// Result 2 of routine means "call again now", 0 and 1 "wait for the next
// poll". Drain mode calls again at once until a call hands over nothing;
// follow mode polls every interval until SIGINT/SIGTERM.
//
// The plugin reports failures only through its log: a call that hands over
// nothing and logs at level 4 or more is a failed collection. A status
// callback that logs at level 4 or more is a failed progress save and starts
// a run of them: the plugin reports a run of failed saves at a bounded rate,
// so each later save counts as failed too until one is followed by a notice
// (level 1 to 3), the plugin's word that saving works again. Error lines
// that the plugin's profile knows as events (its table reset, its database
// replaced) are shown and counted apart, and fail neither: a call whose only
// error lines are events and that hands over nothing had nothing yet. The
// lines it knows as a failed save, and as saving that works again, count
// as such in a call too (the plugin saves when its table is reset).
#ifndef JX_HOST_RUN_LOOP_H
#define JX_HOST_RUN_LOOP_H

#include <cstdint>
#include <string>
#include <vector>

#include "console.h"
#include "jx_host.h"
#include "progress_view.h"
#include "run_config.h"

namespace jx::host {

// A poll that finds nothing, or follows a failure, waits at least this long,
// also with --interval 0.
constexpr int64_t kIdleWaitMinMs = 10;

// A follow run tries a failing output again after the poll interval, then
// after twice as long each time, up to this (or the interval when that is
// longer). A stop request ends the wait at once.
constexpr int64_t kDeliveryBackoffMaxMs = 5000;

struct RunSettings {
    bool follow = false;
    int64_t interval_ms = 1000;  // poll interval; in drain mode the pause after a failure
    uint64_t max_records = 0;    // per sender; 0: no bound
    uint64_t max_calls = 0;      // per sender; 0: no bound
    uint64_t max_failures = 5;   // drain mode: failed deliveries in a row before giving up
    bool summary = false;
};

// Runs the configured senders to the end and tears them down. Returns the
// exit code: 0 done (drained, bounds reached, or a follow run stopped by a
// signal), 1 a runtime failure (a collection that failed in drain mode, a
// run in which a sender never collected successfully, never got a
// delivery through to an output that failed, or whose progress saves were
// still failing at the end, a drain that kept failing to deliver, an output
// that closed), 128 + N for a drain stopped by signal N.
//
// A follow run shows a failed delivery once, naming the output, and again
// only when the output's reason changes; it tries again with a growing
// pause (see kDeliveryBackoffMaxMs) and says when a delivery gets through
// again.
// Messages go to the console. counts, when given, gets each sender's
// counts at the end, in the senders' order.
int run_senders(std::vector<Sender> &senders, const RunSettings &settings, Console &console,
                std::vector<SenderCounts> *counts = nullptr);

// The jx-host line after a failed collection: the plugin's first error line
// that is no event, the cause found in the database and, when the database
// option was left at its default, a hint.
std::string failed_collection_text(const Sender &sender, const std::string &failure);

// "; OPTION was left at its default path, ..." when the sender's database
// option was left at its default, else empty.
std::string default_path_hint(const Sender &sender);

}  // namespace jx::host

#endif
