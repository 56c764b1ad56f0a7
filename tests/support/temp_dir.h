// A fresh folder for one test, removed with what it holds.
#ifndef JX_TESTS_SUPPORT_TEMP_DIR_H
#define JX_TESTS_SUPPORT_TEMP_DIR_H

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace jx::test {

// Under $TMPDIR, or /tmp. Others may enter it and read, so that a child
// that gave up root's rights can work in it.
class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/jx-test-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            // A test would write its files elsewhere: stop instead.
            std::fprintf(stderr, "cannot make a folder %s: %s\n", pattern.c_str(), std::strerror(errno));
            std::abort();
        }
        dir_ = name.data();
        chmod(dir_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

}  // namespace jx::test

#endif
