// A record's attributes, written straight into the blob buffer as
// record_layout.h lays them out; each grows its container by its padded
// length.
#include "record_blob.h"

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "jx_plugin.h"
#include "opcua_sql.h"
#include "record_layout.h"

using namespace opcua_layout;

namespace {

// Big-endian stores of whole words: a byte swap and one store each, not a
// 64-bit value shifted byte by byte (costly on a 32-bit core).
void put_be32(uint8_t *p, uint32_t v) {
    v = __builtin_bswap32(v);
    memcpy(p, &v, sizeof v);
}

void put_be64(uint8_t *p, uint64_t v) {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

// The 24-bit length of an attribute's header, its first byte (extended bit
// and type) kept.
void put_len24(uint8_t *p, size_t len) {
    put_be32(p, (uint32_t{p[0]} << 24) | (static_cast<uint32_t>(len) & 0xffffffu));
}

// Writes one attribute at p; its padded length. Inlined, so that each
// fixed name's header is copied as a few stores of known length rather
// than by a call to memcpy.
__attribute__((always_inline)) inline size_t put_attr(uint8_t *p, const attr_head_bytes &h, const void *payload,
                                                      size_t len) {
    size_t raw = h.len + len;
    size_t padded = pad4(raw);
    // The padding first, as one word that the payload then overwrites up to
    // its end: an attribute with padding has a payload of at least a byte.
    if (padded != raw) {
        const uint32_t zero = 0;
        memcpy(p + padded - sizeof zero, &zero, sizeof zero);
    }
    memcpy(p, h.bytes, h.len);
    put_len24(p, raw);
    if (len > 0) memcpy(p + h.len, payload, len);
    return padded;
}

uint8_t *end_of(const blob_buf *buf) { return reinterpret_cast<uint8_t *>(buf->head) + blob_pad_len(buf->head); }

// blob_set_raw_len for a length the root can describe: the low 24 bits of
// the big-endian header.
void set_raw_len(blob_attr *attr, size_t len) { put_len24(reinterpret_cast<uint8_t *>(attr), len); }

// The innermost container takes the `len` bytes just written at its end.
void take_written(blob_buf *buf, size_t len) { set_raw_len(buf->head, blob_pad_len(buf->head) + len); }

blob_attr *at(const blob_buf *buf, size_t offset) {
    return reinterpret_cast<blob_attr *>(static_cast<uint8_t *>(buf->buf) + offset);
}

// Room for `len` more bytes at the end of the innermost container, the
// one place where the writer grows the buffer: through blob_buf_grow, so
// through the buffer's grower, which keeps storage within what the root's
// 24-bit length can describe and grows at least twofold.
bool grow_for(blob_buf *buf, size_t end, size_t len) {
    blob_attr *head = buf->head;  // kept by a growth that fails
    auto have = static_cast<size_t>(buf->buflen);
    if (blob_buf_grow(buf, static_cast<int>(end + len - have)) && static_cast<size_t>(buf->buflen) >= end + len)
        return true;
    if (!buf->head) buf->head = head;
    return false;
}

inline bool make_room(blob_buf *buf, size_t len) {
    auto end = static_cast<size_t>(end_of(buf) - static_cast<uint8_t *>(buf->buf));
    if (len > BLOB_ATTR_LEN_MASK - end) return false;
    if (end + len <= static_cast<size_t>(buf->buflen)) return true;
    return grow_for(buf, end, len);
}

// True when the host's add made the innermost container grow: whatever its
// result says, a failed add leaves the buffer as it was.
bool host_added(const blob_buf *buf, size_t before) { return blob_raw_len(buf->head) > before; }

}  // namespace

bool opcua_blob_has_room(const blob_buf *buf, size_t room) {
    if (!buf->head) return false;
    size_t end = static_cast<size_t>(end_of(buf) - static_cast<uint8_t *>(buf->buf));
    return room <= BLOB_ATTR_LEN_MASK - end;
}

size_t opcua_blob_length(const blob_buf *buf) { return buf->head ? blob_raw_len(buf->head) : 0; }

void opcua_blob_cut(blob_buf *buf, size_t length) { set_raw_len(buf->head, length); }

namespace {

// A record's columns as it goes into the blob.
struct record_fields {
    int64_t time;
    const char *name;  // null: no name attribute
    size_t name_len;   // with its NUL
    int32_t size;
    const void *data;  // null: no data attribute
    size_t data_len;   // what is copied of the data
};

record_fields fields_of(sqlite3_stmt *stmt) {
    record_fields r{};
    r.time = sqlite3_column_int64(stmt, COL_TIME);
    r.name = reinterpret_cast<const char *>(sqlite3_column_text(stmt, COL_NAME));
    r.name_len = r.name ? strlen(r.name) + 1 : 0;
    // The size is what the writing service says; never copy more than the
    // blob holds.
    r.size = sqlite3_column_int(stmt, COL_SIZE);
    r.data = sqlite3_column_blob(stmt, COL_DATA);
    if (r.data) {
        int held = sqlite3_column_bytes(stmt, COL_DATA);
        r.data_len = r.size <= 0 ? 0u : static_cast<size_t>(r.size < held ? r.size : held);
    }
    return r;
}

// The timestamp, the host's two dates and bdate, at the end of the
// innermost container; false when a host add failed.
__attribute__((always_inline)) inline bool put_times(blob_buf *buf, int64_t time) {
    uint8_t be[8];
    put_be64(be, static_cast<uint64_t>(time));
    take_written(buf, put_attr(end_of(buf), kTimestamp, be, 8));
    size_t before = blob_raw_len(buf->head);
    jx_blobmsg_add_date(buf, time, "date");
    if (!host_added(buf, before)) return false;
    put_be32(be, static_cast<uint32_t>(time));  // the low 32 bits
    take_written(buf, put_attr(end_of(buf), kBdate, be, 4));
    before = blob_raw_len(buf->head);
    jx_blobmsg_add_iso_8601_date(buf, time, "date_iso_8601");
    return host_added(buf, before);
}

// The name, the data and the size, in the room made for them.
__attribute__((always_inline)) inline void put_tail(blob_buf *buf, const record_fields &r) {
    uint8_t *p = end_of(buf);
    size_t written = 0;
    if (r.name) written += put_attr(p + written, kName, r.name, r.name_len);
    if (r.data) written += put_attr(p + written, kData, r.data, r.data_len);
    uint8_t be[4];
    put_be32(be, static_cast<uint32_t>(r.size));
    written += put_attr(p + written, kSize, be, 4);
    take_written(buf, written);
}

}  // namespace

bool opcua_add_record(blob_buf *buf, sqlite3_stmt *stmt, bool nested) {
    record_fields r = fields_of(stmt);
    size_t tail = (r.name ? attr_size(kName, r.name_len) : 0) + (r.data ? attr_size(kData, r.data_len) : 0) +
                  attr_size(kSize, sizeof(uint32_t));
    size_t total = (nested ? attr_size(kTable, 0) : 0) + attr_size(kTimestamp, sizeof(uint64_t)) +
                   attr_size(kBdate, sizeof(uint32_t)) + tail;
    // The dates' room only where the blob has it: a record that fills the
    // blob to its last byte still goes in, its dates grown into place.
    if (!make_room(buf, total + kHostDatesRoom) && !make_room(buf, total)) return false;

    // The container the record goes into, by offset: the host's adds may
    // move the storage.
    size_t root_at = static_cast<size_t>(reinterpret_cast<uint8_t *>(buf->head) - static_cast<uint8_t *>(buf->buf));
    size_t root_len = blob_raw_len(buf->head);
    if (nested) {
        // The table is the innermost container while its attributes go in.
        uint8_t *table = end_of(buf);
        put_attr(table, kTable, nullptr, 0);
        buf->head = reinterpret_cast<blob_attr *>(table);
    }
    // The host's dates may have grown the buffer past the room made for them.
    if (!put_times(buf, r.time) || !make_room(buf, tail)) {
        buf->head = at(buf, root_at);
        set_raw_len(buf->head, root_len);
        return false;
    }
    put_tail(buf, r);
    if (nested) {
        // As blob_nest_end leaves it: the root ends with the whole table.
        size_t table_len = blob_raw_len(buf->head);
        buf->head = at(buf, root_at);
        set_raw_len(buf->head, root_len + table_len);
    }
    return true;
}
