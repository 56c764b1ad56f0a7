// Helpers for the store tests: captured log lines, a temporary directory,
// databases made from a few SQL lines, file bytes, and a forked child that
// runs without root's right to write anything.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "jx_helpers.h"
#include "jx_host.h"
#include "test_support.h"

namespace st {

using Bytes = std::vector<uint8_t>;
using Logs = std::vector<std::string>;

inline Logs logs() { return jxtest::log_texts(); }

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
// Others may enter it and read, so that an unprivileged child can work in it.
class TempDir {
  public:
    TempDir() {
        const char *base = std::getenv("TMPDIR");
        std::string templ = std::string(base && *base ? base : "/tmp") + "/jx-store-XXXXXX";
        std::vector<char> buf(templ.begin(), templ.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return;
        }
        dir_ = buf.data();
        chmod(dir_.c_str(), 0755);
    }
    ~TempDir() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

inline std::string text_or_null(const char *s) { return s ? s : "(null)"; }

// A connection (in memory unless a path is given) with a few SQL lines run
// on it.
class Db {
  public:
    explicit Db(const std::string &sql = "", const std::string &path = ":memory:") {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
                  SQLITE_OK);
        exec(sql);
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db &) = delete;
    Db &operator=(const Db &) = delete;

    sqlite3 *get() { return db_; }
    void exec(const std::string &sql) {
        char *err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
            << sql << ": " << text_or_null(err);
        sqlite3_free(err);
    }
    // Every row of a query, columns joined by '|', NULL shown as "NULL".
    std::vector<std::string> rows(const std::string &sql) {
        std::vector<std::string> out;
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
            << sql << ": " << sqlite3_errmsg(db_);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) row += "|";
                const unsigned char *t = sqlite3_column_text(stmt, i);
                row += t ? reinterpret_cast<const char *>(t) : "NULL";
            }
            out.push_back(row);
        }
        sqlite3_finalize(stmt);
        return out;
    }

  private:
    sqlite3 *db_ = nullptr;
};

// A database file made from a few SQL lines.
inline void make_db_file(const std::string &path, const std::string &sql) { Db db(sql, path); }

inline Bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline bool exists(const std::string &path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

// Runs body in a forked child whose working directory is dir and which, when
// the tests run as root (who may write any file), first drops to uid/gid
// 65534. body returns "" on success or what went wrong; so does this.
inline std::string in_unprivileged_child(const std::string &dir, const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_t pid = fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        if (chdir(dir.c_str()) != 0) {
            result = "chdir failed";
        } else if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            result = "cannot drop root's rights";
        } else {
            result = body();
        }
        ssize_t written = write(fds[1], result.data(), result.size());
        _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 3);
    }
    close(fds[1]);
    std::string result;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return "waitpid failed";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return result + " (child ended with status " + std::to_string(status) + ")";
    return result;
}

// For a child's body: "" when the values are equal, else both of them.
template <typename T>
std::string differ(const char *what, const T &actual, const T &expected) {
    if (actual == expected) return "";
    return std::string(what) + ": " + ::testing::PrintToString(actual) + ", expected " +
           ::testing::PrintToString(expected) + "\n";
}

// Clears the log capture for one test.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override { jxh::log_clear(); }
};

}  // namespace st
