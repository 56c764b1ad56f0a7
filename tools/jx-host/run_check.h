// jx-host run --check: everything a run needs, without running it. Each
// output can be made, each URL parses, each database opens read-only and
// has the table the plugin reads, and the plugin's own set-up succeeds on a
// scratch copy of the database's schema, its newest record and the
// sender's progress (so that its statements, filter included, are prepared
// as in a run). Nothing is written to a database or an output.
#ifndef JX_HOST_RUN_CHECK_H
#define JX_HOST_RUN_CHECK_H

#include <string>
#include <vector>

#include "console.h"
#include "jx_host.h"
#include "run_config.h"
#include "run_loop.h"

namespace jx::host {

// How many of the newest records the check of the name filter's patterns
// looks at: enough for the names a table holds, bounded in time.
constexpr int64_t kPatternSampleRows = 100000;

// Prints one line per problem and a verdict; returns the exit code: 0
// valid, 2 a check failed.
int check_senders(const Plugin &plugin, const std::vector<Sender> &senders, const OutputSettings &out,
                  Console &console);

// The dry run alone: the plugin's set-up and one call for the sender, on a
// scratch copy of its database. The call fails as a collection does in a
// run (nothing handed over, an error logged that is no event): *problem is
// the plugin's first such error, or why the copy could not be made. Events,
// and errors logged by a call that hands over the copied record, are only
// warnings.
void try_plugin_setup(const Plugin &plugin, const Sender &sender, std::string *problem,
                      std::vector<std::string> *warnings);

}  // namespace jx::host

#endif
