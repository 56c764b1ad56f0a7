// One run per sender and database: an advisory lock (flock) on a small file
// beside the database, "<database>.jx-host-<hash of the sender id>.lock",
// holding the owner's process id. The lock goes with the process, also when
// it is killed; the file is removed by the owner on a clean exit.
#ifndef JX_HOST_SENDER_LOCK_H
#define JX_HOST_SENDER_LOCK_H

#include <memory>
#include <string>

namespace jx::host {

class SenderLock {
  public:
    enum class Result { taken, busy, failed };

    // Takes the lock of (db_path, sender). busy: another process holds it
    // (*error names it); failed: the lock file cannot be made (*error says
    // why).
    static Result take(const std::string &db_path, const std::string &sender, std::unique_ptr<SenderLock> *out,
                       std::string *error);
    ~SenderLock();
    SenderLock(const SenderLock &) = delete;
    SenderLock &operator=(const SenderLock &) = delete;

  private:
    SenderLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

}  // namespace jx::host

#endif
