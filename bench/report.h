// The benchmark's rows, with the machine they were taken on, as CSV.
#ifndef JX_BENCH_REPORT_H
#define JX_BENCH_REPORT_H

#include <string>
#include <vector>

namespace jxb {

// cores takes sysconf's result as it is, so -1 means the count failed; kernel stays empty when
// uname fails.
struct Machine {
    std::string cpu;
    long cores = 0;
    std::string kernel;
};

Machine this_machine();

class Report {
  public:
    explicit Report(Machine m) : m_(std::move(m)) {}
    const Machine &machine() const { return m_; }
    // Rows are neither sorted nor merged: adding the same case twice gives two lines.
    void add(const std::string &group, const std::string &name, const std::string &metric, double value,
             const std::string &unit);
    // Replaces a file already at path, and returns false if it cannot be opened.
    bool write_csv(const std::string &path) const;

  private:
    struct Row {
        std::string group, name, metric;
        double value;
        std::string unit;
    };
    Machine m_;
    std::vector<Row> rows_;
};

}  // namespace jxb

#endif
