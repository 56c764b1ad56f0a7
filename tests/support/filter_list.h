// Filter lists as the host builds them: a plain container of blobmsg values.
#ifndef JX_TESTS_SUPPORT_FILTER_LIST_H
#define JX_TESTS_SUPPORT_FILTER_LIST_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "blob_buf.h"

namespace jx::test {

// One child of a filter list, as the blob layer writes it.
struct Value {
    int type;
    std::string text;  // strings
    uint64_t number;   // integers, as stored (two's complement)
    const char *name;  // blobmsg name, ignored by the binders
};

inline Value str(std::string s, const char *name = nullptr) {
    return Value{BLOBMSG_TYPE_STRING, std::move(s), 0, name};
}
inline Value i64(int64_t v) { return Value{BLOBMSG_TYPE_INT64, "", static_cast<uint64_t>(v), nullptr}; }
inline Value i32(int32_t v) { return Value{BLOBMSG_TYPE_INT32, "", static_cast<uint32_t>(v), nullptr}; }
inline Value i16(int16_t v) { return Value{BLOBMSG_TYPE_INT16, "", static_cast<uint16_t>(v), nullptr}; }
inline Value boolean(bool v) { return Value{BLOBMSG_TYPE_BOOL, "", v ? 1u : 0u, nullptr}; }

inline void add_value(blob_buf *b, const Value &v) {
    int rc = 0;
    switch (v.type) {
    case BLOBMSG_TYPE_STRING: rc = blobmsg_add_string(b, v.name, v.text.c_str()); break;
    case BLOBMSG_TYPE_INT64: rc = blobmsg_add_u64(b, v.name, v.number); break;
    case BLOBMSG_TYPE_INT32: rc = blobmsg_add_u32(b, v.name, static_cast<uint32_t>(v.number)); break;
    case BLOBMSG_TYPE_INT16: rc = blobmsg_add_u16(b, v.name, static_cast<uint16_t>(v.number)); break;
    case BLOBMSG_TYPE_BOOL: rc = blobmsg_add_u8(b, v.name, static_cast<uint8_t>(v.number)); break;
    default: {
        // Containers and raw bytes: an empty payload is enough here.
        rc = blobmsg_add_field(b, v.type, v.name, nullptr, 0);
    }
    }
    ASSERT_EQ(rc, 0);
}

// A filter list in a blob_buf: the root (id 0) holds the values in order.
class List {
  public:
    explicit List(const std::vector<Value> &values) : buf_(0) {
        for (const Value &v : values) add_value(buf_.get(), v);
    }
    blob_attr *attr() { return buf_.head(); }
    blob_buf *holder() { return buf_.get(); }
    void free_now() { blob_buf_free(buf_.get()); }

  private:
    BlobBuf buf_;
};

}  // namespace jx::test

#endif
