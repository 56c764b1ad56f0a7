// A run killed in the middle of a write leaves part of a line at the end of
// its file: that delivery never counted and comes again, so the fragment
// goes. But jx-host run >> may append to another program's file, whose last
// line is that program's to keep.
#include "output_file_end.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "message_text.h"

namespace jx::host {
namespace {

// Where the file's last line starts: just after its last line end, 0 when
// it has none. -1 with errno set.
off_t last_line_start(int fd, off_t size) {
    char chunk[4096];
    off_t end = size;
    while (end > 0) {
        off_t start = end > static_cast<off_t>(sizeof chunk) ? end - static_cast<off_t>(sizeof chunk) : 0;
        ssize_t n = pread(fd, chunk, static_cast<size_t>(end - start), start);
        if (n != end - start) {
            if (n >= 0) errno = EIO;
            return -1;
        }
        for (ssize_t i = n; i > 0; i--)
            if (chunk[i - 1] == '\n') return start + i;
        end = start;
    }
    return 0;
}

// Parser events that keep nothing: only where the parser stopped counts.
class StopPosition : public nlohmann::json_sax<nlohmann::json> {
  public:
    // 1 for the first byte; one past the text when the text ran out.
    size_t stopped_at = 0;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &) override {
        stopped_at = position;
        return false;
    }
};

// Whether the len bytes from start to the file's end begin as jx-host's
// lines do and are JSON that breaks off: no mistake before the bytes run
// out, and no whole text either. The bytes are streamed, never held whole.
// 1, 0, or -1 with errno set.
int breaks_off_as_json(int fd, off_t start, off_t len) {
    char first = 0;
    if (pread(fd, &first, 1, start) != 1) return -1;
    if (first != '[' && first != '{') return 0;
    // The stream's descriptor shares fd's offset.
    off_t offset = lseek(fd, 0, SEEK_CUR);
    int copy = dup(fd);
    FILE *f = copy >= 0 ? fdopen(copy, "r") : nullptr;
    if (!f) {
        if (copy >= 0) close(copy);
        return -1;
    }
    StopPosition parser;
    bool whole = false;
    bool failed = fseeko(f, start, SEEK_SET) != 0;
    if (!failed) {
        whole = nlohmann::json::sax_parse(f, &parser);
        failed = ferror(f) != 0;
        if (failed) errno = EIO;
    }
    fclose(f);
    if (offset >= 0) lseek(fd, offset, SEEK_SET);
    if (failed) return -1;
    return !whole && parser.stopped_at > static_cast<size_t>(len);
}

}  // namespace

int mend_file_end(int fd, std::string *done) {
    done->clear();
    struct stat st {};
    if (fstat(fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode) || st.st_size == 0) return 0;
    const off_t start = last_line_start(fd, st.st_size);
    if (start < 0) return -1;
    if (start == st.st_size) return 0;
    const off_t len = st.st_size - start;
    const int torn = breaks_off_as_json(fd, start, len);
    if (torn < 0) return -1;
    const std::string line =
        counted(static_cast<uint64_t>(len), "byte", "bytes") + " from offset " + std::to_string(start);
    if (torn) {
        if (ftruncate(fd, start) != 0) return -1;
        *done = "cut its last line, " + line + ": a line of jx-host's that a killed run left unfinished";
        return 0;
    }
    // With O_APPEND too, the line end goes to the file's end.
    ssize_t wrote = pwrite(fd, "\n", 1, st.st_size);
    if (wrote != 1) {
        if (wrote >= 0) errno = EIO;
        return -1;
    }
    *done = "its last line, " + line +
            ", has no line end and is not one of jx-host's: kept, and a line end written after it";
    return 0;
}

}  // namespace jx::host
