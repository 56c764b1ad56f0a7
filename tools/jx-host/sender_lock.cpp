#include "sender_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "message_text.h"
#include "paths.h"

namespace jx::host {
namespace {

// FNV-1a, 64 bits: sender ids may hold any bytes, a file name may not.
uint64_t hash_of(const std::string &text) {
    uint64_t h = 14695981039346656037ull;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

// The database as one name, whatever path reaches it: symbolic links and
// relative parts resolved, the file's own name kept when it does not exist
// yet.
std::string canonical_db(const std::string &db_path) {
    char buf[PATH_MAX];
    if (realpath(db_path.c_str(), buf)) return buf;
    size_t slash = db_path.rfind('/');
    std::string dir = folder_of(db_path);
    std::string name = slash == std::string::npos ? db_path : db_path.substr(slash + 1);
    if (name.empty() || !realpath(dir.c_str(), buf)) return "";
    std::string out = buf;
    return out + (out == "/" ? "" : "/") + name;
}

std::string owner_of(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buf[32] = {};
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    std::string pid = trimmed_end(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "", "\n ");
    return pid.find_first_not_of("0123456789") == std::string::npos ? pid : "";
}

// The lock file's path for (db_path, sender); empty when the database's
// folder cannot be resolved.
std::string sender_lock_path(const std::string &db_path, const std::string &sender) {
    std::string db = canonical_db(db_path);
    if (db.empty()) return "";
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash_of(sender)));
    return db + ".jx-host-" + hex + ".lock";
}

}  // namespace

SenderLock::Result SenderLock::take(const std::string &db_path, const std::string &sender,
                                    std::unique_ptr<SenderLock> *out, std::string *error) {
    std::string path = sender_lock_path(db_path, sender);
    if (path.empty()) {
        *error = "the folder of " + in_quotes(db_path) + " cannot be found";
        return Result::failed;
    }
    // The owner removes the file at exit: a lock taken on a file that is no
    // longer at the path (removed, or made anew since) is taken again.
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = "cannot make the lock file " + in_quotes(path) + ": " + std::strerror(errno);
            return Result::failed;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            close(fd);
            if (err != EWOULDBLOCK) {
                *error = "cannot lock " + in_quotes(path) + ": " + std::strerror(err);
                return Result::failed;
            }
            std::string pid = owner_of(path);
            *error = "already running on " + in_quotes(db_path) + (pid.empty() ? "" : " in process " + pid) +
                     " (lock file " + in_quotes(path) + "); one run per sender and database";
            return Result::busy;
        }
        struct stat held {
        }, now{};
        if (fstat(fd, &held) == 0 && stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            std::string pid = std::to_string(getpid()) + "\n";
            if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);
            out->reset(new SenderLock(fd, path));
            return Result::taken;
        }
        close(fd);
    }
    *error = "cannot lock " + in_quotes(path) + ": it keeps being replaced";
    return Result::failed;
}

SenderLock::~SenderLock() {
    // Removed while still held, so that nobody takes the lock of a file
    // that is about to go.
    unlink(path_.c_str());
    close(fd_);
}

}  // namespace jx::host
