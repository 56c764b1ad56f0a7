/*
 * Turns runs under callgrind or qemu into instruction figures by starting the program as a child
 * and parsing the text files the tools leave behind. Marked runs yield one dump per region, and
 * count_regions joins those totals by label with the units the workload printed. Whole-program
 * runs yield a single total. Under qemu the counting plugin writes the total and then one count
 * per mark, which the measured program sets through mark_point. Result files are cleared before or
 * after a run, and a count that is missing ends the benchmark.
 */
#include "instruction_counts.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "bench_util.h"
#include "children.h"

namespace jx::bench {

namespace {

namespace fs = std::filesystem;

// The "totals:" line of a callgrind dump, and its trigger's label
// ("desc: Trigger: Client Request: LABEL").
bool read_dump(const std::string &path, std::string *label, uint64_t *total) {
    // Both outputs are written as their lines turn up, so label stays as the caller set it when
    // the dump has no such trigger. The result tells only whether a total was found.
    std::istringstream in(read_file(path));
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        const std::string request = "desc: Trigger: Client Request: ";
        if (line.rfind(request, 0) == 0) *label = line.substr(request.size());
        // "totals: " is 8 characters long, so the number starts at offset 8: "totals: 52100" gives
        // 52100.
        if (line.rfind("totals: ", 0) == 0) {
            *total = std::strtoull(line.c_str() + 8, nullptr, 10);
            found = true;
        }
    }
    return found;
}

std::vector<std::string> callgrind(const std::string &out_file, std::vector<std::string> argv, bool marked) {
    std::vector<std::string> cmd{"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out_file};
    if (marked) {
        // Nothing counts outside the marked regions, and outside them the
        // program runs uninstrumented, several times faster.
        cmd.push_back("--instr-atstart=no");
        // With both switches off at the start, the program itself has to turn counting on by
        // client requests around its regions.
        cmd.push_back("--collect-atstart=no");
    }
    // Valgrind reads its own options up to the program's name, so the program and its arguments
    // come last.
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    return cmd;
}

}  // namespace

bool callgrind_available(std::string *why) {
    ChildResult r = run_measured({"valgrind", "--version"}, "/dev/null", "/dev/null");
    if (r.status == 0) return true;
    *why = "valgrind is not installed (scripts/setup.sh bench installs it)";
    return false;
}

std::map<std::string, double> count_regions(const std::string &bench, const std::vector<std::string> &args,
                                            const std::string &dir) {
    std::string scratch = dir + "/callgrind";
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    std::vector<std::string> argv{bench, "--workload"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_or_die(callgrind(scratch + "/out", argv, true), scratch + "/stdout", scratch + "/stderr");

    std::map<std::string, uint64_t> totals;
    for (const fs::directory_entry &e : fs::directory_iterator(scratch)) {
        std::string name = e.path().filename().string(), label;
        uint64_t total = 0;
        // Dumps made on request get a numbered suffix such as "out.1"; the plain "out" is passed
        // over. Labels have to be unique within a run, since a later dump replaces an earlier
        // total.
        if (name.rfind("out.", 0) == 0 && read_dump(e.path().string(), &label, &total) && !label.empty())
            totals[label] = total;
    }
    std::map<std::string, double> per_unit;
    std::istringstream lines(read_file(scratch + "/stdout"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word, label;
        double units = 0;
        // The workload reports lines such as "region call-1000 20"; with a total of 5000000 for
        // that label, the result is 250000 per unit. Other output is skipped.
        if (!(words >> word >> label >> units) || word != "region") continue;
        auto t = totals.find(label);
        if (t == totals.end() || units <= 0) die("callgrind left no count for region " + label);
        per_unit[label] = static_cast<double>(t->second) / units;
    }
    fs::remove_all(scratch);
    return per_unit;
}

uint64_t count_program(const std::vector<std::string> &argv, const std::string &dir) {
    std::string out = dir + "/callgrind.out";
    run_or_die(callgrind(out, argv, false), dir + "/callgrind.stdout", dir + "/callgrind.stderr");
    std::string label;
    uint64_t total = 0;
    if (!read_dump(out, &label, &total)) die("callgrind left no count for " + argv[0]);
    fs::remove(out);
    return total;
}

uint64_t count_under_qemu(const std::string &emulator, const std::string &insn_plugin,
                          const std::vector<std::string> &argv, const std::string &dir, std::string *out,
                          std::vector<uint64_t> *marks) {
    std::string count_file = dir + "/qemu-insns";
    // Removed first, so that a count from an earlier run can't pass for this one's.
    fs::remove(count_file);
    std::vector<std::string> cmd{emulator, "-plugin", insn_plugin + ",out=" + count_file};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    run_or_die(cmd, dir + "/qemu.stdout", dir + "/qemu.stderr");
    *out = read_file(dir + "/qemu.stdout");
    std::istringstream counts(read_file(count_file));
    uint64_t total = 0;
    if (!(counts >> total)) die("the instruction-count plugin wrote no count");
    // The total has been read already, so what remains is the marks in the order they were set.
    // With marks null the loop doesn't run.
    for (uint64_t at = 0; marks && counts >> at;) marks->push_back(at);
    return total;
}

void mark_point() {
    // The counting plugin knows the mark by the descriptor and the length.
    static const char kMark[] = "jx-bench mark";
    // insn_count.c compares the length with 13, so the text can change only if its length stays
    // the same; the terminating zero isn't sent.
    static_assert(sizeof kMark - 1 == 13, "the plugin looks for 13 bytes");
    ssize_t n = write(-1, kMark, sizeof kMark - 1);
    (void)n;
}

}  // namespace jx::bench
