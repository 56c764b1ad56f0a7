// Helpers shared by the blob layer tests: hex byte strings and the bytes
// of attributes, on the shared exact-size copies and self-freeing blob_buf.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "jx_blobmsg.h"

#include "blob_buf.h"
#include "bytes.h"
#include "exact_copy.h"

namespace jx::test::ubox {

// For a test of where our layer deliberately differs from libubox: against
// the system's libubox it is skipped, with the difference as the reason.
#define SKIP_WITH_SYSTEM_LIBUBOX(difference) \
    if (JX_UBOX_IS_SYSTEM) GTEST_SKIP() << "system libubox: " << (difference)

// A grower that always fails, to make a buffer's next growth fail.
inline bool failing_grow(blob_buf *, int) { return false; }

// "83 00 00 0f" -> bytes; whitespace is ignored.
inline Bytes hex(const char *text) {
    Bytes out;
    std::string digits;
    for (const char *p = text; *p; ++p)
        if (*p != ' ' && *p != '\n') digits += *p;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string dump(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) s += (i % 4) ? " " : " | ";
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

inline const uint8_t *raw(const blob_attr *a) { return reinterpret_cast<const uint8_t *>(a); }

// The attribute's bytes up to its padded length.
inline Bytes bytes_of(const blob_attr *a) { return Bytes(raw(a), raw(a) + blob_pad_len(a)); }

// The children of a container, without its own header.
inline Bytes payload_of(const blob_attr *a) { return Bytes(raw(a) + sizeof(blob_attr), raw(a) + blob_pad_len(a)); }

}  // namespace jx::test::ubox
