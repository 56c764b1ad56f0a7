// The exit codes of jx-host's commands, as the operators' documentation
// lists them.
#ifndef JX_HOST_EXIT_CODES_H
#define JX_HOST_EXIT_CODES_H

namespace jx::host {

constexpr int kExitDone = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSignalBase = 128;  // a drain stopped by signal N exits 128 + N

}  // namespace jx::host

#endif
