// A body run in a forked child without root's right to read and write any
// file, for what file modes refuse.
#ifndef JX_TESTS_SUPPORT_UNPRIVILEGED_CHILD_H
#define JX_TESTS_SUPPORT_UNPRIVILEGED_CHILD_H

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace jx::test {

// Drops the capabilities that let root pass over file modes. The process
// stays uid 0, so it still reaches folders that only root may enter (a
// checkout in /root). glibc has no wrapper for these two calls.
inline bool drop_file_mode_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        const unsigned bit = CAP_TO_MASK(cap);
        __user_cap_data_struct &d = data[CAP_TO_INDEX(cap)];
        d.effective &= ~bit;
        d.permitted &= ~bit;
        d.inheritable &= ~bit;
    }
    return syscall(SYS_capset, &header, data) == 0;
}

// Runs body in a child whose working folder is dir and which, when the
// tests run as root, first drops the capabilities that pass over file
// modes. body returns "" on success or what went wrong; so does this.
inline std::string in_unprivileged_child(const std::string &dir, const std::function<std::string()> &body) {
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        close(fds[0]);
        std::string result;
        if (chdir(dir.c_str()) != 0) {
            result = "chdir failed";
        } else if (geteuid() == 0 && !drop_file_mode_capabilities()) {
            result = "cannot drop root's rights over file modes";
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

}  // namespace jx::test

#endif
