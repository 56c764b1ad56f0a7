// Small helpers every part of jx-bench uses: failing, medians, numbers as
// text, and the sizes of a run.
#ifndef JX_BENCH_UTIL_H
#define JX_BENCH_UTIL_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace jx::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Prints "jx-bench: what" and ends the process (the work folder goes too).
[[noreturn]] void die(const std::string &what);

double median(std::vector<double> v);
std::string read_file(const std::string &path);

std::string count_text(int64_t n);          // 1000 -> "1k", 1000000 -> "1M"
std::string fixed(double v, int decimals);  // "%.*f"
std::string grouped(double v);              // 12345.6 -> "12,346"

// What one run measures, and how much of it. --quick: a tenth, as a check.
struct Scale {
    int64_t records = 1000000;  // the database
    std::vector<int> segments{1, 16, 512};
    std::vector<int64_t> drained{20000, 200000, 1000000};  // records per throughput run, by segments
    std::vector<int64_t> waiting{1000, 100000, 1000000};
    int reps = 5;             // throughput and drain runs; the median is shown
    int calls = 300;          // timed routine calls per backlog
    int polls = 20;           // timed polls of a filtered sender, at most
    double poll_seconds = 2;  // and no longer than this per case
    int commits_tmpfs = 5000;
    int commits_disk = 300;
    // Under callgrind, which runs some fifty times slower: fewer records.
    std::vector<int64_t> counted{1000, 8000, 51200};  // records per counted run, by segments
    int counted_calls = 5;
    int counted_commits = 200;
    int64_t counted_drain = 50000;
    int64_t counted_object = 2000;  // object-mode records per counted run
    int64_t big_records = 100;      // records of 1 MB in big.db
};

Scale full_scale();
Scale quick_scale();

}  // namespace jx::bench

#endif
