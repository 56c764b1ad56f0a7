// The host's loop over its senders: format once, then routine; a blob handed
// over goes to the sender's output, and the status callback learns whether
// it was delivered; teardown at the end.
//
// Result 2 of routine means "call again now", 0 and 1 "wait for the next
// poll". Drain mode calls again at once until a call hands over nothing;
// follow mode polls every interval until SIGINT/SIGTERM.
#ifndef JX_HOST_RUN_LOOP_H
#define JX_HOST_RUN_LOOP_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console.h"
#include "jx_host.h"
#include "outputs.h"

namespace jxh {

struct RunSettings {
    bool follow = false;
    int64_t interval_ms = 1000;  // poll interval; in drain mode the pause after a failure
    uint64_t max_records = 0;    // per sender; 0: no bound
    uint64_t max_calls = 0;      // per sender; 0: no bound
    uint64_t max_failures = 5;   // drain mode: failed deliveries in a row before giving up
    bool summary = false;
};

struct SenderRun {
    std::string id;
    std::unique_ptr<Instance> instance;
    std::unique_ptr<Output> output;
};

// Runs the configured senders to the end and tears them down. Returns the
// exit code: 0 done (drained, bounds reached, or a follow run stopped by a
// signal), 1 a runtime failure (a collection that failed with an error in
// drain mode, a drain that kept failing to deliver, an output that closed,
// a drain stopped by a signal). Messages go to the console.
int run_senders(std::vector<SenderRun> &senders, const RunSettings &settings, Console &console);

}  // namespace jxh

#endif
