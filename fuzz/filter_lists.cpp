// Arbitrary bytes as a filter list, given to every helper that walks one:
// both binders (each bindable type and one they refuse) and the basic
// condition builder. A walk must never read outside the list.
//
// Byte 0 frames the rest. Bit 0 clear: the bytes are the payload of a root
// whose header states exactly their length. Bit 0 set: the bytes are the
// whole list, header included, and its stored length may be anything that
// does not claim more than is there (a longer claim is the caller's error,
// not the walk's). Bits 1-3 pick the binders' first parameter number.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sqlite3.h>

#include "jx_blobmsg.h"

#include "jx_helpers.h"
#include "jx_host.h"

namespace {

struct Fixture {
    sqlite3 *db = nullptr;
    sqlite3_stmt *stmt = nullptr;
    jx_option_block *options = nullptr;

    Fixture() {
        jx::host::log_set_capture(false);
        jx::host::log_set_stderr_level(jx::host::kLogQuiet);
        if (sqlite3_open(":memory:", &db) != SQLITE_OK ||
            sqlite3_prepare_v2(db, "SELECT ?3, ?4, ?5, ?6", -1, &stmt, nullptr) != SQLITE_OK)
            abort();
        options = static_cast<jx_option_block *>(calloc(1, sizeof(jx_option_block) + sizeof(jx_option)));
        if (!options) abort();
        options->count = 1;
        options->options[0].type = JX_OPTION_BOOLEAN;
        options->options[0].value.boolean = true;
    }
};

// Reads every bound value back, then clears the bindings for the next call.
void drain(sqlite3_stmt *stmt) {
    if (sqlite3_step(stmt) == SQLITE_ROW)
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) (void)sqlite3_column_bytes(stmt, i);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

uint32_t stored_len(const uint8_t *p) {
    return (static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture f;
    if (size < 1 || size > (1u << 20)) return 0;
    const uint8_t mode = data[0];
    ++data;
    --size;
    const bool whole = mode & 1;
    const int32_t first = ((mode >> 1) & 7) - 1;

    if (whole && (size < 4 || stored_len(data) > size)) return 0;
    const size_t len = whole ? size : size + 4;
    // Exactly the list's size, so that ASan sees a read past its end.
    auto *buf = static_cast<uint8_t *>(malloc(len));
    if (!buf) return 0;
    if (whole) {
        memcpy(buf, data, size);
    } else {
        const uint32_t word = static_cast<uint32_t>(len);
        const uint8_t header[4] = {0, static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 8),
                                   static_cast<uint8_t>(word)};
        memcpy(buf, header, 4);
        if (size) memcpy(buf + 4, data, size);
    }
    auto *list = reinterpret_cast<blob_attr *>(buf);

    for (int type :
         {BLOBMSG_TYPE_STRING, BLOBMSG_TYPE_INT64, BLOBMSG_TYPE_INT32, BLOBMSG_TYPE_INT16, BLOBMSG_TYPE_BOOL}) {
        jx_bind_query_ext(list, f.stmt, first, type);
        drain(f.stmt);
    }

    blob_buf holder{};
    holder.head = list;
    sqlite3_free(prepare_query(&holder, "( name %s LIKE ?%d", " OR name %s LIKE ?%d", 0, f.options));
    sqlite3_free(prepare_query(&holder, "?%d", ",?%d", -1, nullptr));
    filters_to_query(&holder, f.stmt);
    drain(f.stmt);

    free(buf);
    return 0;
}
