// The ID cache file: one 16-byte record, the database id then the last sent
// id, each as 8 bytes, most significant first, whatever the machine's byte
// order. No function keeps the file open between calls.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <memory>

#include "jx_helpers.h"
#include "jx_plugin.h"

namespace {

// Read and write an existing file in place: never created, never truncated.
constexpr const char kModeUpdate[] = "r+b";

constexpr size_t kFieldSize = 8;
constexpr size_t kFieldCount = 2;
constexpr long kLastSentIdOffset = 8;

// Every write is flushed and checked before the file is closed, so the
// close has nothing left to lose.
struct FileCloser {
    void operator()(FILE *f) const { (void)fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

void put_be64(unsigned char *out, uint64_t value) {
    for (size_t i = kFieldSize; i-- > 0;) {
        out[i] = static_cast<unsigned char>(value & 0xffu);
        value >>= 8;
    }
}

uint64_t get_be64(const unsigned char *in) {
    uint64_t value = 0;
    for (size_t i = 0; i < kFieldSize; ++i) value = (value << 8) | in[i];
    return value;
}

enum class PathInMessage { kQuoted, kBare };

// Opens the cache file; a failure is logged with the system's reason.
File open_cache(const char *path, const char *mode, PathInMessage shown) {
    File f(fopen(path, mode));
    if (!f) {
        const char *reason = strerror(errno);
        if (shown == PathInMessage::kQuoted)
            _log(JX_LOG_ERROR, "Failed to open file '%s': %s\n", path, reason);
        else
            _log(JX_LOG_ERROR, "Failed to open file %s: %s\n", path, reason);
    }
    return f;
}

// A write counts only once it has reached the file: stdio keeps small
// writes in its buffer, so a full disk shows up at the flush.
bool flushed(FILE *f) { return fflush(f) == 0; }

// Writes the whole record at the current position of f.
int write_cache_record(FILE *f, uint64_t db_id, int64_t last_sent_id) {
    if (!f) return 1;
    unsigned char record[kFieldSize * kFieldCount];
    put_be64(record, db_id);
    put_be64(record + kFieldSize, static_cast<uint64_t>(last_sent_id));
    if (fwrite(record, kFieldSize, kFieldCount, f) < kFieldCount || !flushed(f)) {
        _log(JX_LOG_ERROR, "Failed to update ID cache\n");
        return 1;
    }
    return 0;
}

// Reads the whole record from the current position of f; the variables are
// written only when both fields were read whole.
int read_cache_record(FILE *f, uint64_t *db_id, int64_t *last_sent_id) {
    if (!f) return 1;
    unsigned char record[kFieldSize * kFieldCount] = {};
    if (fread(record, kFieldSize, kFieldCount, f) < kFieldCount) {
        _log(JX_LOG_ERROR, "Failed to read last sent id from file\n");
        return 1;
    }
    *db_id = get_be64(record);
    // Two's complement, as stored.
    *last_sent_id = static_cast<int64_t>(get_be64(record + kFieldSize));
    return 0;
}

}  // namespace

extern "C" int jx_write_id_cache(const char *path, uint64_t db_id, int64_t last_sent_id) {
    File f = open_cache(path, "wb", PathInMessage::kQuoted);
    if (!f) return 1;
    if (write_cache_record(f.get(), db_id, last_sent_id) != 0) {
        _log(JX_LOG_ERROR, "Failed to write last sent id to file %s\n", path);
        return 1;
    }
    return 0;
}

extern "C" int jx_init_id_cache(const char *path, uint64_t db_id) {
    File f(fopen(path, kModeUpdate));
    if (!f) {
        int err = errno;
        if (err == ENOENT) {
            _log(JX_LOG_NOTICE, "Cache file '%s' does not exist. Creating.\n", path);
            return jx_write_id_cache(path, db_id, 0);
        }
        _log(JX_LOG_ERROR, "Failed to open file '%s': %s\n", path, strerror(err));
        return 1;
    }
    uint64_t stored_db_id = 0;
    int64_t stored_last_sent_id = 0;
    // A file that cannot be read is reported, never repaired.
    if (read_cache_record(f.get(), &stored_db_id, &stored_last_sent_id) != 0) {
        _log(JX_LOG_ERROR, "Failed to read last sent id from file '%s'\n", path);
        return 1;
    }
    if (stored_db_id == db_id) return 0;

    // Progress recorded against another database means nothing for this one.
    _log(JX_LOG_NOTICE, "Database file has been modified. Fixing cache file '%s'\n", path);
    if (fseek(f.get(), 0, SEEK_SET) != 0 || write_cache_record(f.get(), db_id, 0) != 0) {
        _log(JX_LOG_ERROR, "Failed to write last sent id to file %s\n", path);
        return 1;
    }
    return 0;
}

extern "C" int jx_read_id_cache(const char *path, uint64_t *db_id, int64_t *last_sent_id) {
    File f = open_cache(path, "r", PathInMessage::kBare);
    if (!f) return 1;
    if (read_cache_record(f.get(), db_id, last_sent_id) != 0) {
        _log(JX_LOG_ERROR, "Failed to read last sent id from file '%s'\n", path);
        return 1;
    }
    return 0;
}

extern "C" int jx_update_id_cache(const char *path, int32_t last_sent_id) {
    File f = open_cache(path, kModeUpdate, PathInMessage::kQuoted);
    if (!f) return 1;
    // The database id in front is neither read nor checked.
    unsigned char field[kFieldSize];
    put_be64(field, static_cast<uint64_t>(static_cast<int64_t>(last_sent_id)));
    if (fseek(f.get(), kLastSentIdOffset, SEEK_SET) != 0 || fwrite(field, kFieldSize, 1, f.get()) != 1 ||
        !flushed(f.get())) {
        _log(JX_LOG_ERROR, "Failed to write last sent id to file %s\n", path);
        return 1;
    }
    return 0;
}
