// The machine-readable summary of a run (--summary-json), for monitoring
// scripts: how the run ended and what each sender counted.
//   {"exit_code": 0, "exit_reason": "done", "signal": null, "follow": false,
//    "senders": [{"sender": "a", "output": "a.jsonl", "records": 120, ...}]}
// exit_reason: "done" (drained, or a bound reached), "stopped" (a follow
// run stopped by SIGINT or SIGTERM), "interrupted" (a drain stopped so),
// "failed" (exit 1). The event counts are null for a plugin whose lines
// jx-host does not know.
#ifndef JX_HOST_RUN_SUMMARY_H
#define JX_HOST_RUN_SUMMARY_H

#include <string>
#include <vector>

#include "progress_view.h"
#include "run_config.h"

namespace jx::host {

struct RunEnding {
    int exit_code = 0;
    int signal = 0;  // the signal that asked for a stop, 0 for none
    bool follow = false;
};

// The summary as one JSON text, with a line end.
std::string summary_json(const std::vector<Sender> &senders, const std::vector<SenderCounts> &counts,
                         const RunEnding &ending);

// Writes text to path ("-": stdout), a file in whole: through a file beside
// it, renamed over it, so that a reader never sees half of it. False with
// *error.
bool write_summary(const std::string &path, const std::string &text, std::string *error);

}  // namespace jx::host

#endif
