// Rendering delivered blobs as JSON.
#include <atomic>
#include <cstdio>

#include "jx_blobmsg.h"

#include "jx_host.h"

namespace jxh {
namespace {

std::atomic<bool> g_debug_blobs{false};

// libubox's accessors take non-const attributes.
nlohmann::ordered_json value_of(blob_attr *a);

nlohmann::ordered_json children_of(blob_attr *container, bool as_array) {
    nlohmann::ordered_json out = as_array ? nlohmann::ordered_json::array() : nlohmann::ordered_json::object();
    blob_attr *pos;
    // A container's payload starts after its name header when it has one.
    size_t rem = blobmsg_data_len(container);
    __blob_for_each_attr(pos, static_cast<blob_attr *>(blobmsg_data(container)), rem) {
        if (!blobmsg_check_attr(pos, false)) {
            if (as_array) out.push_back(nullptr);
            continue;
        }
        if (as_array)
            out.push_back(value_of(pos));
        else
            out[blobmsg_name(pos)] = value_of(pos);
    }
    return out;
}

nlohmann::ordered_json value_of(blob_attr *a) {
    const void *data = blobmsg_data(a);
    size_t len = blobmsg_data_len(a);
    switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_ARRAY: return children_of(a, true);
    case BLOBMSG_TYPE_TABLE: return children_of(a, false);
    case BLOBMSG_TYPE_STRING: return std::string(static_cast<const char *>(data));
    case BLOBMSG_TYPE_INT64: return static_cast<int64_t>(blobmsg_get_u64(a));
    case BLOBMSG_TYPE_INT32: return static_cast<int32_t>(blobmsg_get_u32(a));
    case BLOBMSG_TYPE_INT16: return static_cast<int16_t>(blobmsg_get_u16(a));
    case BLOBMSG_TYPE_INT8: return blobmsg_get_u8(a) != 0;
    case BLOBMSG_TYPE_DOUBLE: return blobmsg_get_double(a);
    default: return base64(static_cast<const uint8_t *>(data), len);
    }
}

}  // namespace

nlohmann::ordered_json blob_to_json(const blob_attr *root) {
    auto *r = const_cast<blob_attr *>(root);
    return children_of(r, blob_id(r) == BLOBMSG_TYPE_ARRAY);
}

std::string base64(const uint8_t *data, size_t len) {
    std::string out;
    base64_append(out, data, len);
    return out;
}

void base64_append(std::string &out, const uint8_t *data, size_t len) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t at = out.size();
    out.resize(at + (len + 2) / 3 * 4);
    char *p = &out[at];
    size_t i = 0;
    for (; i + 2 < len; i += 3) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = alphabet[(v >> 6) & 63];
        *p++ = alphabet[v & 63];
    }
    if (i < len) {
        uint32_t v = uint32_t(data[i]) << 16 | (i + 1 < len ? uint32_t(data[i + 1]) << 8 : 0);
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[(v >> 12) & 63];
        *p++ = i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
}

void debug_set_blobs(bool on) { g_debug_blobs = on; }

}  // namespace jxh

extern "C" void jx_debug_blob(const char *function, int line, struct blob_attr *head) {
    if (!jxh::g_debug_blobs || !head) return;
    std::fprintf(stderr, "debug %s:%d %s\n", function ? function : "?", line,
                 jxh::blob_to_json(head).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace).c_str());
}
