// The lines the plugin and its helpers log, as the host stand-in keeps them.
#ifndef JX_TESTS_SUPPORT_LOG_LINES_H
#define JX_TESTS_SUPPORT_LOG_LINES_H

#include <ostream>
#include <vector>

#include <gtest/gtest.h>

#include "jx_host.h"

namespace jx::host {
// In test failures as "<level> text".
inline void PrintTo(const LogLine &line, std::ostream *os) { *os << "<" << line.level << "> " << line.text; }
}  // namespace jx::host

namespace jx::test {

using LogLine = jx::host::LogLine;
using Log = std::vector<LogLine>;

// The lines logged since the last call, oldest first.
inline Log logs() { return jx::host::log_take(); }

// A test that starts with nothing logged.
class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override { jx::host::log_clear(); }
};

}  // namespace jx::test

#endif
