// Whole files as bytes: read, written, looked for.
#ifndef JX_TESTS_SUPPORT_FILES_H
#define JX_TESTS_SUPPORT_FILES_H

#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"

namespace jx::test {

// The file's bytes, as Bytes or as a std::string; none when it cannot be read.
template <typename Container = Bytes>
Container read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Container(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content, in the same file when it exists.
template <typename Container>
void write_file(const std::string &path, const Container &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    EXPECT_TRUE(out.good()) << "cannot write " << path;
}

inline bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

}  // namespace jx::test

#endif
