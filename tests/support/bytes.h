// Bytes as tests build and compare them.
#ifndef JX_TESTS_SUPPORT_BYTES_H
#define JX_TESTS_SUPPORT_BYTES_H

#include <cstdint>
#include <vector>

namespace jx::test {

using Bytes = std::vector<uint8_t>;

}  // namespace jx::test

#endif
