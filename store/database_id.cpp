// The database id: the first group of the UUID fingerprint in metadata.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "jx_helpers.h"
#include "jx_plugin.h"
#include "store/sqlite_raii.h"

namespace {

constexpr const char kSelectFingerprint[] = "SELECT fingerprint FROM metadata LIMIT 1";

// A UUID in text form: 8-4-4-4-12 hexadecimal digits.
constexpr size_t kUuidTextLen = 36;
constexpr size_t kFirstGroupLen = 8;

bool is_hex_digit(char c) {
    // Bytes of 0x80 and above are never digits, whatever the locale.
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && isxdigit(u) != 0;
}

}  // namespace

extern "C" uint64_t jx_get_db_id(sqlite3 *db) {
    // A database without metadata, or with none in it, has no id; that is
    // not worth a message.
    jx::store::Stmt stmt = jx::store::prepare(db, kSelectFingerprint);
    if (!stmt) return 0;
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;

    const char *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt.get(), 0));
    if (!text) {
        _log(JX_LOG_ERROR, "Failed to retrieve database ID\n");
        return 0;
    }
    if (strlen(text) < kUuidTextLen) {
        _log(JX_LOG_ERROR, "Invalid database ID\n");
        return 0;
    }
    char group[kFirstGroupLen + 1] = {};
    for (size_t i = 0; i < kFirstGroupLen && text[i] != '-'; ++i) {
        if (!is_hex_digit(text[i])) {
            _log(JX_LOG_ERROR, "Invalid UUID\n");
            return 0;
        }
        group[i] = text[i];
    }
    // At most 8 hex digits: the value fits in 32 bits.
    uint64_t id = static_cast<uint64_t>(strtoull(group, nullptr, 16));
    if (id == 0) {
        _log(JX_LOG_ERROR, "Invalid UUID\n");
        return 0;
    }
    return id;
}
