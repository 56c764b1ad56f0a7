// The bytes of a record's attributes as blobmsg_add_field writes each: a
// blob header (extended bit, type, length), the name header (length, name,
// NUL, zeros to 4 bytes), the payload, zeros to 4 bytes. For the record
// writer and for the room a record takes, which is reckoned in the cold
// code.
#ifndef JX_PLUGIN_RECORD_LAYOUT_H
#define JX_PLUGIN_RECORD_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

#include "jx_blobmsg.h"

namespace opcua_layout {

constexpr size_t pad4(size_t len) { return (len + BLOB_ATTR_ALIGN - 1) & ~size_t{BLOB_ATTR_ALIGN - 1}; }

// The bytes of an attribute before its payload; its length field is filled
// in when the payload is known.
struct attr_head_bytes {
    uint8_t bytes[sizeof(blob_attr) + 16];
    size_t len;
};

template <size_t N>
constexpr attr_head_bytes attr_head(unsigned type, const char (&name)[N]) {
    attr_head_bytes h{};
    constexpr size_t namelen = N - 1;
    static_assert(sizeof(blob_attr) + pad4(2 + namelen + 1) <= sizeof h.bytes, "name too long");
    h.len = sizeof(blob_attr) + pad4(2 + namelen + 1);  // blobmsg_hdrlen
    h.bytes[0] = static_cast<uint8_t>(BLOB_ATTR_EXTENDED >> 24 | type);
    h.bytes[4] = static_cast<uint8_t>(namelen >> 8);
    h.bytes[5] = static_cast<uint8_t>(namelen);
    for (size_t i = 0; i < namelen; i++) h.bytes[6 + i] = static_cast<uint8_t>(name[i]);
    return h;
}

constexpr attr_head_bytes kTimestamp = attr_head(BLOBMSG_TYPE_INT64, "timestamp");
constexpr attr_head_bytes kBdate = attr_head(BLOBMSG_TYPE_UNSPEC, "bdate");
constexpr attr_head_bytes kName = attr_head(BLOBMSG_TYPE_STRING, "name");
constexpr attr_head_bytes kData = attr_head(BLOBMSG_TYPE_UNSPEC, "data");
constexpr attr_head_bytes kSize = attr_head(BLOBMSG_TYPE_INT32, "size");
// The unnamed table of a record in array mode, as blobmsg_open_nested(buf,
// NULL, false) opens it.
constexpr attr_head_bytes kTable = attr_head(BLOBMSG_TYPE_TABLE, "");

// Room kept for the two dates the host adds: their texts from any 64-bit
// time, with headers, take less.
constexpr size_t kHostDatesRoom = 128;

constexpr size_t attr_size(const attr_head_bytes &h, size_t payload) { return pad4(h.len + payload); }

}  // namespace opcua_layout

#endif
