// Programs the benchmark runs: the writer stand-in, jx-host, sqlite3, and
// its own workloads under valgrind or qemu.
#ifndef JX_BENCH_CHILDREN_H
#define JX_BENCH_CHILDREN_H

#include <string>
#include <vector>

namespace jxb {

struct ChildResult {
    int status = -1;  // exit code, or -1 when killed
    double seconds = 0;
    long max_rss_kb = 0;
};

// This program's own file, read through the link so that a run under
// valgrind starts the real program, not the tool.
std::string self_path();

// Runs argv (a path, or a name looked up in PATH) with stdout and stderr
// sent to files, and returns its exit code, wall time and peak memory.
ChildResult run_measured(const std::vector<std::string> &argv, const std::string &out, const std::string &err);
// The same; a failure ends the benchmark with the child's stderr.
ChildResult run_or_die(const std::vector<std::string> &argv, const std::string &out, const std::string &err);

// The helper side of run_measured: jx-bench --measure OUT ERR PROGRAM ARGS...
int measure_main(int argc, char **argv);

}  // namespace jxb

#endif
