// Stream and file outputs, and the choice of output from its text.
#include "outputs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "message_text.h"
#include "mqtt_url.h"
#include "output_file_end.h"
#include "paths.h"
#include "stop_signal.h"

namespace jx::host {
namespace {

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// A file descriptor: stdout or an opened file. Regular files are synced, and
// a failed write or sync (a full disk, a file size limit) is cut off again,
// so that the file only ever holds whole lines of deliveries that counted.
class FdOutput : public Output {
  public:
    // lock_fd: the descriptor that holds the file's lock (-1: none, or fd
    // itself). path: the file's path, to follow when it moves; empty for
    // stdout.
    FdOutput(int fd, bool owned, int lock_fd = -1, std::string path = "")
        : fd_(fd), owned_(owned), lock_fd_(lock_fd), path_(std::move(path)) {
        struct stat st {};
        regular_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        int flags = fcntl(fd, F_GETFL);
        append_ = flags >= 0 && (flags & O_APPEND);
    }
    ~FdOutput() override {
        if (lock_fd_ >= 0 && lock_fd_ != fd_) close(lock_fd_);
        if (owned_) close(fd_);
    }
    FdOutput(const FdOutput &) = delete;
    FdOutput &operator=(const FdOutput &) = delete;

    Delivery deliver(const char *line, size_t len, std::string *why) override {
        off_t before = regular_ ? end_offset() : -1;
        Delivery d = write_all(line, len, why);
        if (d == Delivery::delivered && regular_ && fsync(fd_) != 0) {
            *why = errno_text("fsync");
            d = Delivery::failed;
        }
        if (d != Delivery::delivered && before >= 0) {
            // Whatever part reached the file goes again with the retry.
            if (ftruncate(fd_, before) == 0 && !append_) lseek(fd_, before, SEEK_SET);
        }
        return d;
    }

    bool follow_path(std::string *note, std::string *why) override {
        if (!told_.empty()) {
            *note = std::move(told_);
            told_.clear();
        }
        if (path_.empty()) return true;
        struct stat at {
        }, held{};
        if (stat(path_.c_str(), &at) == 0 && fstat(fd_, &held) == 0 && same_file(at, held)) return true;
        int fd = -1;
        bool busy = false;
        std::string error, mended;
        if (!open_locked(path_, &fd, &busy, &error, &mended)) {
            *why = "output " + in_quotes(path_) + " was removed or renamed, and the file at its path " +
                   (busy ? "has another writer" : "cannot be opened: " + error);
            return false;
        }
        close(fd_);
        fd_ = fd;
        lock_fd_ = fd;
        *note += (note->empty() ? "" : "; ") + std::string("output ") + in_quotes(path_) +
                 " was removed or renamed; writing goes on in the file now at that path" +
                 (mended.empty() ? "" : "; " + mended);
        return true;
    }

    // A line for the operator, given with the next delivery.
    void tell(const std::string &text) { told_ += (told_.empty() ? "" : "; ") + text; }

    // Whether this output writes to the file of st.
    bool writes_to(const struct stat &st) const {
        struct stat held {};
        return regular_ && fstat(fd_, &held) == 0 && same_file(st, held);
    }

    // Opens the output file at path for appending, takes its lock and mends
    // the file's end, in that order: the repair never touches a line that
    // another writer is writing. *mended: what the repair did, empty when
    // nothing. False with *error (and *busy when another process holds the
    // lock).
    static bool open_locked(const std::string &path, int *out, bool *busy, std::string *error, std::string *mended) {
        // Renamed between the open and the lock: the file the path names now.
        for (int attempt = 0; attempt < 10; attempt++) {
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (fd < 0) {
                *error = std::strerror(errno);
                return false;
            }
            if (!lock_and_repair(fd, fd, busy, error, mended)) {
                close(fd);
                return false;
            }
            struct stat at {
            }, held{};
            if (stat(path.c_str(), &at) == 0 && fstat(fd, &held) == 0 && same_file(at, held)) {
                *out = fd;
                return true;
            }
            close(fd);
        }
        *error = "it keeps being replaced";
        return false;
    }

    // Takes the lock on lock_fd and mends the end of fd's file (none when
    // fd is -1); *mended says what that did.
    static bool lock_and_repair(int fd, int lock_fd, bool *busy, std::string *error, std::string *mended) {
        if (flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
            *busy = errno == EWOULDBLOCK;
            *error = *busy ? "another process writes to it; one writer per output file" : errno_text("flock");
            return false;
        }
        if (fd >= 0 && mend_file_end(fd, mended) != 0) {
            *error = errno_text("mending its last line");
            return false;
        }
        return true;
    }

  private:
    static bool same_file(const struct stat &a, const struct stat &b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    off_t end_offset() const {
        if (!append_) return lseek(fd_, 0, SEEK_CUR);
        struct stat st {};
        return fstat(fd_, &st) == 0 ? st.st_size : -1;
    }

    // Waits for room before each write, so that a stop request is noticed
    // while the reader stalls; a pipe then takes each piece of at most
    // PIPE_BUF bytes at once. A blocking write to a terminal can still wait,
    // until a signal interrupts it. A stop leaves part of the line behind:
    // the delivery does not count and comes again.
    Delivery write_all(const char *p, size_t len, std::string *why) {
        StopGrace grace;
        while (len) {
            if (grace.over()) {
                *why = "stopped while the output was not taking the line";
                return Delivery::stopped;
            }
            if (!regular_) {
                pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd(), POLLIN, 0}};
                nfds_t n = grace.watch_stop() && stop_fd() >= 0 ? 2 : 1;
                int ready = poll(fds, n, grace.wait_ms(-1));
                if (ready < 0 && errno != EINTR) {
                    *why = errno_text("poll");
                    return Delivery::failed;
                }
                if (ready <= 0 || fds[0].revents == 0) continue;
            }
            size_t piece = regular_ ? len : std::min(len, static_cast<size_t>(PIPE_BUF));
            ssize_t n = write(fd_, p, piece);
            if (n >= 0) {
                p += n;
                len -= static_cast<size_t>(n);
                continue;
            }
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            *why = errno_text("write");
            return errno == EPIPE ? Delivery::closed : Delivery::failed;
        }
        return Delivery::delivered;
    }

    int fd_;
    bool owned_;
    int lock_fd_;
    std::string path_;
    std::string told_;
    bool regular_ = false;
    bool append_ = false;
};

// One file written by several senders of this process: one descriptor and
// one lock for all of them.
class SharedFile : public Output {
  public:
    explicit SharedFile(std::shared_ptr<FdOutput> file) : file_(std::move(file)) {}
    Delivery deliver(const char *line, size_t len, std::string *why) override { return file_->deliver(line, len, why); }
    bool follow_path(std::string *note, std::string *why) override { return file_->follow_path(note, why); }

  private:
    std::shared_ptr<FdOutput> file_;
};

// The files this process writes, for the senders that name one file twice.
std::vector<std::weak_ptr<FdOutput>> &open_files() {
    static std::vector<std::weak_ptr<FdOutput>> files;
    return files;
}

std::shared_ptr<FdOutput> open_file_of(const struct stat &st) {
    for (const std::weak_ptr<FdOutput> &w : open_files())
        if (std::shared_ptr<FdOutput> f = w.lock(); f && f->writes_to(st)) return f;
    return nullptr;
}

std::unique_ptr<Output> shared(std::shared_ptr<FdOutput> file) {
    open_files().push_back(file);
    return std::make_unique<SharedFile>(std::move(file));
}

// stdout, locked and repaired when it is a regular file. The lock is taken
// on a descriptor of this process's own, so that it goes with the process
// and not with a shell that holds the same open file.
std::unique_ptr<Output> open_stdout(std::string *error, bool *busy) {
    struct stat st {};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode)) return std::make_unique<FdOutput>(STDOUT_FILENO, false);
    if (std::shared_ptr<FdOutput> f = open_file_of(st)) return std::make_unique<SharedFile>(f);
    // Opened for reading too: the repair reads the file's end. Without
    // /proc, or for a file this user cannot read, the lock is taken on
    // stdout itself and a file stdout cannot read is not repaired.
    int lock_fd = open("/proc/self/fd/1", O_RDWR | O_CLOEXEC);
    int held = lock_fd >= 0 ? lock_fd : STDOUT_FILENO;
    const bool readable = lock_fd >= 0 || (fcntl(STDOUT_FILENO, F_GETFL) & O_ACCMODE) == O_RDWR;
    char target[PATH_MAX] = {};
    ssize_t n = readlink("/proc/self/fd/1", target, sizeof target - 1);
    const std::string name =
        "output stdout" + (n > 0 ? " (" + in_quotes(std::string(target, static_cast<size_t>(n))) + ")" : "");
    std::string mended;
    if (!FdOutput::lock_and_repair(readable ? held : -1, held, busy, error, &mended)) {
        *error = name + ": " + *error;
        if (lock_fd >= 0) close(lock_fd);
        return nullptr;
    }
    // Writing goes on at the end when the cut left the offset past it.
    if (!(fcntl(STDOUT_FILENO, F_GETFL) & O_APPEND) && fstat(STDOUT_FILENO, &st) == 0 &&
        lseek(STDOUT_FILENO, 0, SEEK_CUR) > st.st_size)
        lseek(STDOUT_FILENO, 0, SEEK_END);
    auto file = std::make_shared<FdOutput>(STDOUT_FILENO, false, lock_fd);
    if (!mended.empty()) file->tell(name + ": " + mended);
    if (!readable)
        file->tell(name +
                   " cannot be read, so a torn last line that a killed run left is not cut off; give the file "
                   "with --output FILE");
    return shared(std::move(file));
}

// Whether another process holds the lock of the output file at path: a
// look that writes nothing, and holds the lock only for the look.
bool has_writer(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

}  // namespace

bool output_kind(const std::string &destination, OutputKind *kind, std::string *error) {
    if (destination == "-") {
        *kind = OutputKind::stdout_stream;
        return true;
    }
    if (starts_with(destination, "http://") || starts_with(destination, "https://")) {
        if (!http_supported()) {
            *error = "output " + in_quotes(destination) +
                     ": jx-host was built without HTTP support (libcurl not found); "
                     "use - or a file";
            return false;
        }
        *kind = OutputKind::http;
        return true;
    }
    if (is_mqtt_url(destination)) {
        if (!mqtt_supported()) {
            *error = "output " + mqtt_url_shown(destination) +
                     ": jx-host was built without MQTT support (libmosquitto not found); "
                     "use -, a file or an http:// URL";
            return false;
        }
        *kind = OutputKind::mqtt;
        return true;
    }
    size_t scheme = destination.find("://");
    if (scheme != std::string::npos && scheme > 0 &&
        destination.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+.-") == scheme) {
        *error = "output " + in_quotes(destination) +
                 ": unsupported URL scheme; it accepts -, a file path, an http:// or an mqtt:// URL";
        return false;
    }
    if (destination.empty()) {
        *error = "output '': give -, a file path or an http:// URL";
        return false;
    }
    *kind = OutputKind::file;
    return true;
}

bool usable_output(const std::string &destination, const OutputSettings &settings, std::string *error) {
    OutputKind kind;
    if (!output_kind(destination, &kind, error)) return false;
    if (kind == OutputKind::http) return check_http_url(destination, error);
    if (kind == OutputKind::mqtt) return check_mqtt_destination(destination, settings, error);
    return true;
}

bool check_output(const std::string &destination, const OutputSettings &settings, std::string *error) {
    OutputKind kind = OutputKind::file;
    if (!usable_output(destination, settings, error) || !output_kind(destination, &kind, error)) return false;
    if (kind == OutputKind::stdout_stream || kind == OutputKind::http) return true;
    if (kind == OutputKind::mqtt) return !settings.mqtt_connect || try_mqtt_connection(destination, settings, error);
    auto refuse = [&](const std::string &why) {
        *error = "output " + in_quotes(destination) + ": " + why;
        return false;
    };
    struct stat st {};
    if (stat(destination.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return refuse("is a folder");
        if (access(destination.c_str(), W_OK) != 0) return refuse(std::strerror(errno));
        return !has_writer(destination) || refuse("another process writes to it; one writer per output file");
    }
    if (errno != ENOENT) return refuse(std::strerror(errno));
    std::string dir = folder_of(destination);
    if (stat(dir.c_str(), &st) != 0) return refuse("its folder " + in_quotes(dir) + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return refuse(in_quotes(dir) + " is not a folder");
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return refuse("cannot be made in " + in_quotes(dir) + ": " + std::strerror(errno));
    return true;
}

std::unique_ptr<Output> open_output(const std::string &destination, const OutputSettings &settings, std::string *error,
                                    bool *busy) {
    bool ignored = false;
    if (!busy) busy = &ignored;
    *busy = false;
    OutputKind kind;
    if (!output_kind(destination, &kind, error)) return nullptr;
    switch (kind) {
    case OutputKind::stdout_stream: return open_stdout(error, busy);
    case OutputKind::http: return open_http_output(destination, settings, error);
    case OutputKind::mqtt: return open_mqtt_output(destination, settings, error);
    case OutputKind::file: break;
    }
    struct stat st {};
    if (stat(destination.c_str(), &st) == 0)
        if (std::shared_ptr<FdOutput> f = open_file_of(st)) return std::make_unique<SharedFile>(f);
    int fd = -1;
    std::string mended;
    if (!FdOutput::open_locked(destination, &fd, busy, error, &mended)) {
        *error = "output " + in_quotes(destination) + ": " + *error;
        return nullptr;
    }
    auto file = std::make_shared<FdOutput>(fd, true, fd, destination);
    if (!mended.empty()) file->tell("output " + in_quotes(destination) + ": " + mended);
    return shared(std::move(file));
}

}  // namespace jx::host
