// The one rendering of blobs as JSON: compact text from blobmsg attributes.
// blob_to_json, jx_debug_blob and jx-host's output all read blobs through it.
#include "json_line.h"

#include <charconv>
#include <cstring>

#include "jx_blobmsg.h"

#include "jx_host.h"

namespace jx::host {
namespace {

// Bytes of a valid UTF-8 sequence starting at p (at most n available), or 0.
size_t utf8_sequence(const unsigned char *p, size_t n) {
    unsigned char c = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; i++)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return len;
}

void append_string(std::string &out, const char *text, size_t len) {
    static const char hex[] = "0123456789abcdef";
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    out += '"';
    size_t run = 0;  // start of the bytes that need no escaping
    size_t i = 0;
    while (i < len) {
        unsigned char c = p[i];
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            i++;
            continue;
        }
        size_t seq = c >= 0x80 ? utf8_sequence(p + i, len - i) : 0;
        if (seq) {
            i += seq;
            continue;
        }
        out.append(text + run, i - run);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                const char esc[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                out.append(esc, sizeof esc);
            } else {
                out += "\xEF\xBF\xBD";
            }
        }
        run = ++i;
    }
    out.append(text + run, len - run);
    out += '"';
}

template <typename T> void append_integer(std::string &out, T v) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, static_cast<size_t>(end - digits));
}

void append_value(std::string &out, blob_attr *a);

// libubox's accessors take non-const attributes.
size_t append_children(std::string &out, blob_attr *container, bool as_array) {
    out += as_array ? '[' : '{';
    size_t count = 0;
    size_t rem = blobmsg_data_len(container);
    blob_attr *pos;
    __blob_for_each_attr(pos, static_cast<blob_attr *>(blobmsg_data(container)), rem) {
        // A table member needs its name header, never taken from its
        // payload; an array element does not.
        bool valid = blobmsg_check_attr(pos, !as_array);
        if (!valid && !as_array) continue;
        if (count++) out += ',';
        if (!valid) {
            out += "null";
            continue;
        }
        if (!as_array) {
            const char *name = blobmsg_name(pos);
            append_string(out, name, std::strlen(name));
            out += ':';
        }
        append_value(out, pos);
    }
    out += as_array ? ']' : '}';
    return count;
}

void append_value(std::string &out, blob_attr *a) {
    const void *data = blobmsg_data(a);
    size_t len = blobmsg_data_len(a);
    switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_ARRAY: append_children(out, a, true); return;
    case BLOBMSG_TYPE_TABLE: append_children(out, a, false); return;
    case BLOBMSG_TYPE_STRING: {
        const char *text = static_cast<const char *>(data);
        append_string(out, text, strnlen(text, len));
        return;
    }
    case BLOBMSG_TYPE_INT64: append_integer(out, static_cast<int64_t>(blobmsg_get_u64(a))); return;
    case BLOBMSG_TYPE_INT32: append_integer(out, static_cast<int32_t>(blobmsg_get_u32(a))); return;
    case BLOBMSG_TYPE_INT16: append_integer(out, static_cast<int16_t>(blobmsg_get_u16(a))); return;
    case BLOBMSG_TYPE_INT8: out += blobmsg_get_u8(a) ? "true" : "false"; return;
    case BLOBMSG_TYPE_DOUBLE: out += nlohmann::json(blobmsg_get_double(a)).dump(); return;
    default:
        out += '"';
        base64_append(out, static_cast<const uint8_t *>(data), len);
        out += '"';
    }
}

}  // namespace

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

size_t append_json(std::string &out, const blob_attr *root) {
    auto *r = const_cast<blob_attr *>(root);
    bool array = blob_id(r) == BLOBMSG_TYPE_ARRAY;
    size_t count = append_children(out, r, array);
    return array ? count : 1;
}

}  // namespace jx::host
