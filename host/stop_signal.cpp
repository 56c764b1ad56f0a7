#include "stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace jxh {
namespace {

volatile std::sig_atomic_t g_stop = 0;
int g_pipe[2] = {-1, -1};  // the handler writes a byte; waits poll the read end

void on_stop(int) {
    int saved = errno;
    g_stop = 1;
    if (g_pipe[1] >= 0) {
        char b = 1;
        (void)!write(g_pipe[1], &b, 1);
    }
    errno = saved;
}

}  // namespace

void stop_signals_install() {
    if (g_pipe[0] < 0 && pipe(g_pipe) == 0) {
        for (int fd : g_pipe) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        for (int fd : g_pipe) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop != 0; }

void wait_unless_stopped(int64_t ms) {
    if (g_stop || ms <= 0) return;
    pollfd pfd{g_pipe[0], POLLIN, 0};
    int timeout = ms > 1000000000 ? 1000000000 : static_cast<int>(ms);
    poll(&pfd, g_pipe[0] >= 0 ? 1 : 0, timeout);
}

}  // namespace jxh
