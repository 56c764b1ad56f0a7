/*
 * Turns signals into flags that can be read at any time and bytes on nonblocking pipes that end a
 * poll early. A handler sets its flag before it writes the byte, so a signal landing between the
 * flag check and the poll still wakes the wait. The stop pipe is not drained here and stays
 * readable, while the reopen pipe is emptied by the wait that sees it. StopGrace turns the stop
 * flag into a steady-clock deadline for one delivery.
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
volatile std::sig_atomic_t g_reopens = 0;
int g_reopen_pipe[2] = {-1, -1};  // as g_pipe, drained by the wait that sees it

void wake(const int *fds) {
    if (fds[1] >= 0) {
        char b = 1;
        (void)!write(fds[1], &b, 1);
    }
}

void make_pipe(int *fds) {
    if (fds[0] >= 0 || pipe(fds) != 0) return;
    for (int i = 0; i < 2; i++) {
        // A blocking pipe could hang the handler once full, and the drain loop in
        // wait_unless_stopped ends when a read finds nothing.
        fcntl(fds[i], F_SETFL, fcntl(fds[i], F_GETFL) | O_NONBLOCK);
        fcntl(fds[i], F_SETFD, FD_CLOEXEC);
    }
}

void on_stop(int signo) {
    int saved = errno;
    if (!g_stop) g_stop = signo;
    wake(g_pipe);
    errno = saved;
}

void on_reopen(int) {
    int saved = errno;
    g_reopens = g_reopens + 1;
    wake(g_reopen_pipe);
    errno = saved;
}

}  // namespace

void stop_signals_install() {
    make_pipe(g_pipe);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void reopen_signal_install() {
    make_pipe(g_reopen_pipe);
    struct sigaction sa {};
    sa.sa_handler = on_reopen;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
}

unsigned reopen_requests() { return static_cast<unsigned>(g_reopens); }

bool stop_requested() { return g_stop != 0; }

int stop_signal_number() { return g_stop; }

int stop_fd() { return g_pipe[0]; }

void wait_unless_stopped(int64_t ms) {
    if (g_stop || ms <= 0) return;
    // Before the installs both descriptors are -1, which poll ignores, so the wait is then a plain
    // sleep.
    pollfd fds[2] = {{g_pipe[0], POLLIN, 0}, {g_reopen_pipe[0], POLLIN, 0}};
    int timeout = ms > 1000000000 ? 1000000000 : static_cast<int>(ms);
    poll(fds, 2, timeout);
    char drain[16];
    if (fds[1].revents & POLLIN)
        while (read(g_reopen_pipe[0], drain, sizeof drain) > 0) {
        }
}

bool StopGrace::over() {
    auto now = std::chrono::steady_clock::now();
    if (!seen_ && stop_requested()) {
        seen_ = true;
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
    // The cast drops part of a millisecond: with 0.4 ms left it gives 0, and waits of 0 would spin
    // until the deadline.
    return static_cast<int>(left) + 1;
}

}  // namespace jx::host
