// Arbitrary bytes as a database fingerprint, stored once as TEXT and once as
// a BLOB in metadata(fingerprint), read by jx_get_db_id. Beside not crashing,
// the result must be what the fingerprint's first group says: a model of the
// rules below is checked against it for every input.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sqlite3.h>

#include "jx_helpers.h"
#include "jx_host.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr size_t kUuidLength = 36;
constexpr size_t kFirstGroup = 8;

struct Fixture {
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;

    Fixture() {
        jx::host::log_set_capture(false);
        jx::host::log_set_stderr_level(jx::host::kLogQuiet);
        if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
            sqlite3_exec(db, "CREATE TABLE metadata(fingerprint)", nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "INSERT INTO metadata(fingerprint) VALUES(?1)", -1, &insert, nullptr) != SQLITE_OK)
            abort();
    }

    // The table holds exactly one row: the fingerprint in the given form.
    void store(const uint8_t *data, size_t size, bool as_blob) {
        if (sqlite3_exec(db, "DELETE FROM metadata", nullptr, nullptr, nullptr) != SQLITE_OK) abort();
        // A zero-length blob needs a non-null pointer, or SQLite stores NULL.
        static const uint8_t none = 0;
        const void *p = size ? data : &none;
        int rc =
            as_blob ? sqlite3_bind_blob(insert, 1, p, static_cast<int>(size), SQLITE_STATIC)
                    : sqlite3_bind_text(insert, 1, static_cast<const char *>(p), static_cast<int>(size), SQLITE_STATIC);
        if (rc != SQLITE_OK || sqlite3_step(insert) != SQLITE_DONE) abort();
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
    }
};

// The id a fingerprint stands for: the text up to its first NUL must be at
// least 36 bytes; its first group (up to the first '-', at most 8
// characters) must be hexadecimal digits and not all zero.
uint64_t expected_id(const uint8_t *data, size_t size) {
    size_t text_len = 0;
    while (text_len < size && data[text_len] != 0) text_len++;
    if (text_len < kUuidLength) return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < kFirstGroup && data[i] != '-'; i++) {
        if (data[i] >= 0x80 || !std::isxdigit(data[i])) return 0;
        std::string digit(1, static_cast<char>(data[i]));
        value = value * 16 + std::strtoull(digit.c_str(), nullptr, 16);
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture f;
    if (size > kMaxInput) return 0;
    const uint64_t want = expected_id(data, size);
    for (bool as_blob : {false, true}) {
        f.store(data, size, as_blob);
        uint64_t got = jx_get_db_id(f.db);
        if (got != want || got > 0xFFFFFFFFu) {
            fprintf(stderr, "jx_get_db_id: %llu, expected %llu (%s)\n", static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(want), as_blob ? "blob" : "text");
            abort();
        }
    }
    return 0;
}
