/*
 * Turns figures into text for the tables, reads back files that child programs wrote, and supplies
 * the two sizes of a run. The helpers share no state. full_scale gives the defaults written in
 * Scale, while quick_scale starts from the same defaults and lowers some of them.
 */
#include "bench_util.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace jx::bench {

void die(const std::string &what) {
    std::fprintf(stderr, "jx-bench: %s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    // The mean of the two middle values when the count is even: {4, 1, 3, 2} sorts to 1, 2, 3, 4
    // and gives 2.5. An empty list gives 0.
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A file that cannot be opened reads as an empty string, which count_under_qemu uses to notice a
// missing count.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string count_text(int64_t n) {
    if (n >= 1000000 && n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
    if (n >= 1000 && n % 1000 == 0) return std::to_string(n / 1000) + "k";
    return std::to_string(n);
}

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string grouped(double v) {
    if (!std::isfinite(v)) return "-";
    std::string digits = fixed(std::fabs(v), 0), out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma goes in where a multiple of three digits is left: in "12346" before index 2,
        // since 5 - 2 = 3.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return v < 0 ? "-" + out : out;
}

Scale full_scale() { return Scale{}; }

Scale quick_scale() {
    Scale s;
    s.records = 100000;
    // segments keeps its three entries, so drained and counted need three too: they are read by
    // the same index.
    s.drained = {5000, 50000, 100000};
    s.waiting = {1000, 10000, 100000};
    s.reps = 1;
    s.calls = 50;
    s.polls = 5;
    s.poll_seconds = 0.5;
    s.commits_tmpfs = 500;
    s.commits_disk = 50;
    s.counted = {200, 1600, 10240};
    s.counted_calls = 2;
    s.counted_commits = 50;
    s.counted_drain = 10000;
    s.counted_object = 500;
    s.big_records = 40;
    return s;
}

}  // namespace jx::bench
