/*
 * Turns SIGINT and SIGTERM into a flag and a byte in a pipe, so that loops can test for a stop and
 * sleeping polls wake. The byte is not read back here, so the read end stays readable after a
 * stop.
 */
#include "stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace jx::host {
namespace {

volatile std::sig_atomic_t g_stop = 0;
int g_pipe[2] = {-1, -1};  // the handler writes a byte; waits poll the read end

void on_stop(int signo) {
    int saved = errno;
    if (!g_stop) g_stop = signo;
    if (g_pipe[1] >= 0) {
        char b = 1;
        (void)!write(g_pipe[1], &b, 1);
    }
    errno = saved;
}

}  // namespace

void stop_signals_install() {
    if (g_pipe[0] < 0 && pipe(g_pipe) == 0) {
        // Non-blocking, so that a full pipe cannot hang the handler in write.
        for (int fd : g_pipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        for (int fd : g_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART, a blocking call such as poll returns with EINTR on a signal.
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }

int stop_signal_number() { return g_stop; }

int stop_fd() { return g_pipe[0]; }

void wait_unless_stopped(int64_t ms) {
    if (g_stop || ms <= 0) return;
    pollfd pfd{g_pipe[0], POLLIN, 0};
    int timeout = ms > 1000000000 ? 1000000000 : static_cast<int>(ms);
    // A signal landing after the g_stop test has already filled the pipe, so poll returns at once;
    // without a pipe this is a plain sleep.
    poll(&pfd, g_pipe[0] >= 0 ? 1 : 0, timeout);
}

bool StopGrace::over() {
    auto now = std::chrono::steady_clock::now();
    if (!seen_ && stop_requested()) {
        seen_ = true;
        // The grace runs from the first call that notices the stop, not from the signal.
        deadline_ = now + std::chrono::milliseconds(kStopGraceMs);
    }
    return seen_ && now >= deadline_;
}

int StopGrace::wait_ms(int max_ms) const {
    if (!seen_) return max_ms;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    if (left < 0) left = 0;
    if (max_ms >= 0 && left > max_ms) left = max_ms;
    // The cast dropped the fraction: 2.7 ms left gives 2, so 3 is returned and the wait does not
    // end before the deadline.
    return static_cast<int>(left) + 1;
}

}  // namespace jx::host
