/*
 * Gathers facts about the host and writes benchmark results as CSV. Rows collect in memory through
 * add, and nothing reaches disk until write_csv goes through them in order. The CPU and core count
 * are repeated on each line, so files from several machines can be joined without losing track of
 * the source.
 */
#include "report.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace jxb {

namespace {

// Text with a comma, quote or newline is wrapped and its quotes doubled, so a"b becomes "a""b";
// other text passes unchanged.
std::string quote(const std::string &s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
}

}  // namespace

Machine this_machine() {
    Machine m;
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        // rfind from position 0 is a prefix test, and only the first matching line is used.
        if (line.rfind("model name", 0) != 0) continue;
        size_t colon = line.find(':');
        if (colon != std::string::npos) m.cpu = line.substr(line.find_first_not_of(" \t", colon + 1));
        break;
    }
    if (m.cpu.empty()) m.cpu = "unknown CPU";
    m.cores = sysconf(_SC_NPROCESSORS_ONLN);
    struct utsname u {};
    if (uname(&u) == 0) m.kernel = std::string(u.sysname) + " " + u.release;
    return m;
}

void Report::add(const std::string &group, const std::string &name, const std::string &metric, double value,
                 const std::string &unit) {
    rows_.push_back(Row{group, name, metric, value, unit});
}

bool Report::write_csv(const std::string &path) const {
    std::ofstream out(path);
    if (!out) return false;
    out << "cpu,cores,group,case,metric,value,unit\n";
    for (const Row &r : rows_) {
        char value[64];
        // Six significant digits: 1234567 is written as 1.23457e+06.
        std::snprintf(value, sizeof value, "%.6g", r.value);
        out << quote(m_.cpu) << ',' << m_.cores << ',' << quote(r.group) << ',' << quote(r.name) << ','
            << quote(r.metric) << ',' << value << ',' << quote(r.unit) << '\n';
    }
    return static_cast<bool>(out);
}

}  // namespace jxb
