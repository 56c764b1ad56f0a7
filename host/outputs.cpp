// Stream and file outputs, and the choice of output from its text.
#include "outputs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "message_text.h"
#include "mqtt_url.h"
#include "paths.h"
#include "stop_signal.h"

namespace jx::host {
namespace {

std::string errno_text(const char *what) { return std::string(what) + ": " + std::strerror(errno); }

// A file descriptor: stdout or an opened file. Regular files are synced, and
// a failed write or sync is cut off again, so that the file only ever holds
// whole lines of deliveries that counted.
class FdOutput : public Output {
  public:
    FdOutput(int fd, bool owned) : fd_(fd), owned_(owned) {
        struct stat st {};
        regular_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        int flags = fcntl(fd, F_GETFL);
        append_ = flags >= 0 && (flags & O_APPEND);
    }
    ~FdOutput() override {
        if (owned_) close(fd_);
    }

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

  private:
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
    bool regular_ = false;
    bool append_ = false;
};

// A host killed in the middle of a write leaves part of a line at the end of
// its file. That delivery never counted and comes again, so the fragment is
// cut off before anything is appended after it. 0, or -1 with errno set.
int cut_partial_line(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return 0;
    char chunk[4096];
    off_t end = st.st_size;
    while (end > 0) {
        off_t start = end > static_cast<off_t>(sizeof chunk) ? end - static_cast<off_t>(sizeof chunk) : 0;
        ssize_t n = pread(fd, chunk, static_cast<size_t>(end - start), start);
        if (n != end - start) return -1;
        for (ssize_t i = n; i > 0; i--) {
            if (chunk[i - 1] != '\n') continue;
            off_t keep = start + i;
            return keep == st.st_size ? 0 : ftruncate(fd, keep);
        }
        end = start;
    }
    return ftruncate(fd, 0);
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
            *error = "output " + in_quotes(destination) +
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
        return true;
    }
    if (errno != ENOENT) return refuse(std::strerror(errno));
    std::string dir = folder_of(destination);
    if (stat(dir.c_str(), &st) != 0) return refuse("its folder " + in_quotes(dir) + ": " + std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return refuse(in_quotes(dir) + " is not a folder");
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return refuse("cannot be made in " + in_quotes(dir) + ": " + std::strerror(errno));
    return true;
}

std::unique_ptr<Output> open_output(const std::string &destination, const OutputSettings &settings,
                                    std::string *error) {
    OutputKind kind;
    if (!output_kind(destination, &kind, error)) return nullptr;
    switch (kind) {
    case OutputKind::stdout_stream: return std::make_unique<FdOutput>(STDOUT_FILENO, false);
    case OutputKind::http: return open_http_output(destination, settings, error);
    case OutputKind::mqtt: return open_mqtt_output(destination, settings, error);
    case OutputKind::file: break;
    }
    int fd = open(destination.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || cut_partial_line(fd) != 0) {
        *error = "output " + in_quotes(destination) + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return std::make_unique<FdOutput>(fd, true);
}

}  // namespace jx::host
