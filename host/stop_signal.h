// SIGINT and SIGTERM as a request for a clean stop: the run loop finishes the
// delivery at hand, tears the senders down and exits.
#ifndef JX_HOST_STOP_SIGNAL_H
#define JX_HOST_STOP_SIGNAL_H

#include <cstdint>

namespace jxh {

// Installs the handlers; also ignores SIGPIPE, so that a closed pipe shows
// up as a failed write.
void stop_signals_install();
bool stop_requested();
// Waits up to ms milliseconds; returns early once a stop is requested, also
// for a signal that came just before the wait.
void wait_unless_stopped(int64_t ms);

}  // namespace jxh

#endif
