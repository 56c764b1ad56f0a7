/*
 * Runs a mosquitto process for as long as a Broker object lives. start picks a free loopback port,
 * writes a configuration naming it, forks the broker and then tries to connect until the port
 * answers or the process has ended. pid_ is the state that ties start to the destructor: above
 * zero it means a child that still has to be stopped and reaped.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bench_util.h"

namespace jx::bench {
namespace {

std::string find_mosquitto() {
    for (const char *p : {"/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto", "/usr/bin/mosquitto"})
        if (access(p, X_OK) == 0) return p;
    return "";
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// A port nobody listens on now: the kernel's choice for a socket bound to 0.
int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// A completed connect is the proof that the broker listens; the connection is closed at once and
// carries no data.
bool accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

}  // namespace

bool Broker::start(const std::string &dir, std::string *why) {
    const std::string program = find_mosquitto();
    if (program.empty()) {
        *why = "mosquitto not found (Debian: mosquitto)";
        return false;
    }
    port_ = free_port();
    const std::string conf = dir + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
    pid_ = fork();
    if (pid_ < 0) die("fork failed");
    if (pid_ == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl(program.c_str(), program.c_str(), "-c", conf.c_str(), static_cast<char *>(nullptr));
        // Reached when exec fails. _exit skips the atexit handlers inherited from the parent, one
        // of which (remove_workdir) would delete the work folder under the running benchmark.
        _exit(127);
    }
    for (;;) {
        if (accepts(port_)) return true;
        int status = 0;
        // WNOHANG makes this return 0 while the child still runs, so the loop goes on to the next
        // try.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped here and its pid may be given to another process, so the
            // destructor must not signal it.
            pid_ = -1;
            *why = "mosquitto did not start (exit " + std::to_string(WEXITSTATUS(status)) + ")";
            return false;
        }
        poll(nullptr, 0, 10);  // polling for the listener, not a fixed wait
    }
}

Broker::~Broker() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Waiting after the signal reaps the child, so no zombie stays behind.
    waitpid(pid_, nullptr, 0);
}

}  // namespace jx::bench
