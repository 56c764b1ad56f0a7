// Instruction counts, which stay the same from run to run on a busy
// machine where times do not: callgrind for native programs, a qemu TCG
// plugin (bench/insn_count.c) for the mipsel build.
#ifndef JX_BENCH_INSTRUCTION_COUNTS_H
#define JX_BENCH_INSTRUCTION_COUNTS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace jx::bench {

// Whether valgrind runs here; why not, when it does not.
bool callgrind_available(std::string *why);

// Runs `bench --workload ARGS...` under callgrind with every counted
// region marked; for each region label, its instructions divided by its
// units. Scratch files go to dir. Dies when the run fails.
std::map<std::string, double> count_regions(const std::string &bench, const std::vector<std::string> &args,
                                            const std::string &dir);

// Instructions of a whole program run under callgrind.
uint64_t count_program(const std::vector<std::string> &argv, const std::string &dir);

// A mipsel program run under qemu with the counting plugin: the
// emulator.sh of a cross build (which sets qemu's library paths), then the
// program's argv. Returns the instructions; stdout goes to *out, and the
// count at each of the program's marks (mark_point) to *marks.
uint64_t count_under_qemu(const std::string &emulator, const std::string &insn_plugin,
                          const std::vector<std::string> &argv, const std::string &dir, std::string *out,
                          std::vector<uint64_t> *marks = nullptr);

// Marks a point of a program that count_under_qemu counts: nothing else
// happens (a write that fails).
void mark_point();

}  // namespace jx::bench

#endif
