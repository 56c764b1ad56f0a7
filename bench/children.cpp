/*
 * Runs other programs and measures them from a small helper process. run_measured starts this same
 * executable with --measure, its stdout tied to a pipe; measure_main, in that helper, forks the
 * real program, waits for it and prints status, seconds and peak memory as one line. run_measured
 * reads the pipe to its end and parses the three numbers. run_or_die adds the rule that a status
 * other than 0 ends the benchmark.
 */
#include "children.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "bench_util.h"

namespace jxb {

std::string self_path() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) die("cannot read /proc/self/exe");
    // readlink adds no terminating zero, so the length comes from its result.
    return std::string(path, static_cast<size_t>(n));
}

// A child forked straight from this process would report this
// process's own peak memory as its own (Linux keeps the pre-exec high-water
// mark), so the measured program is started by a freshly exec'd copy of this
// program (see measure_main), which reports back through a pipe.
ChildResult run_measured(const std::vector<std::string> &argv, const std::string &out, const std::string &err) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    std::vector<std::string> helper{self_path(), "--measure", out, err};
    helper.insert(helper.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    // These pointers lead into the strings of helper, which must not change or go away before
    // execv.
    for (std::string &a : helper) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) die("fork failed");
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent has to give up its write end: while it stayed open, read would not report the end
    // of the pipe.
    close(fds[1]);
    std::string reply;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult r;
    // Fewer than three numbers means that the helper itself failed. A program that could not be
    // executed still gives a full line, with status 127.
    if (std::sscanf(reply.c_str(), "%d %lf %ld", &r.status, &r.seconds, &r.max_rss_kb) != 3)
        die("could not run " + argv[0]);
    return r;
}

int measure_main(int argc, char **argv) {
    if (argc < 5) return 2;
    // Taken before the fork, so the wall time includes starting the program.
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        // The copies made by dup2 do not inherit O_CLOEXEC, so the program keeps descriptors 1 and
        // 2 while these two close at exec.
        int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int err = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0) _exit(126);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        execvp(argv[4], argv + 4);
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    // wait4 hands back the resource use of this one child along with its status; on Linux
    // ru_maxrss is in kilobytes.
    if (wait4(pid, &status, 0, &ru) != pid) return 1;
    double seconds = seconds_since(start);
    std::printf("%d %.6f %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds, ru.ru_maxrss);
    return 0;
}

ChildResult run_or_die(const std::vector<std::string> &argv, const std::string &out, const std::string &err) {
    ChildResult r = run_measured(argv, out, err);
    if (r.status != 0) die(argv[0] + " failed (exit " + std::to_string(r.status) + "): " + read_file(err));
    return r;
}

}  // namespace jxb
