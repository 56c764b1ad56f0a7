// SIGINT and SIGTERM as a request for a clean stop: the run loop finishes or
// abandons the delivery at hand, tears the senders down and exits.
#ifndef JX_HOST_STOP_SIGNAL_H
#define JX_HOST_STOP_SIGNAL_H

#include <chrono>
#include <cstdint>

namespace jx::host {

// A delivery in flight when a stop is requested gets this long to finish;
// then it is abandoned and does not count.
constexpr int64_t kStopGraceMs = 1000;

// Installs the handlers (without SA_RESTART, so that a blocked write returns
// early); also ignores SIGPIPE and SIGXFSZ, so that a closed pipe and a file
// at its size limit (ulimit -f) show up as failed writes.
void stop_signals_install();
// Takes SIGHUP as a request to open the output files again (what log
// rotation sends) instead of an end: only for runs that write files, so
// that a run on a terminal still ends with its session.
void reopen_signal_install();
// How many reopen requests came so far.
unsigned reopen_requests();
bool stop_requested();
// The signal that asked for the stop, 0 while none has.
int stop_signal_number();
// A descriptor that becomes readable once a stop is requested, for poll();
// -1 before stop_signals_install.
int stop_fd();
// Waits up to ms milliseconds; returns early once a stop is requested, also
// for a signal that came just before the wait, and on a reopen request.
void wait_unless_stopped(int64_t ms);

// The grace of one delivery, counted from the moment the delivery first
// sees the stop request.
class StopGrace {
  public:
    // True once the grace is over: stop then, and count nothing.
    bool over();
    // How long one wait inside the delivery may last: max_ms (-1: no bound)
    // before a stop, what is left of the grace after one.
    int wait_ms(int max_ms) const;
    // Whether a wait should also watch stop_fd(): until the stop is seen
    // (after that it stays readable).
    bool watch_stop() const { return !seen_; }

  private:
    bool seen_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};

}  // namespace jx::host

#endif
