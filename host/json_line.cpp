// The one rendering of blobs as JSON: compact text from blobmsg attributes.
// blob_to_json, jx_debug_blob and jx-host's output all read blobs through it.
//
// A drain renders every record, so the text is written through a buffer on
// the stack and reaches the string in spans of kilobytes: a string's bytes
// are checked and copied in one pass, and no character costs a call.
#include "json_line.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "jx_blobmsg.h"

#include "jx_host.h"

namespace jx::host {
namespace {

// Bytes a JSON string holds as they are: printable ASCII but the quote and
// the backslash. Control characters are escaped; bytes from 0x80 on are
// checked as UTF-8.
struct VerbatimBytes {
    bool is[256];
};

constexpr VerbatimBytes verbatim_bytes() {
    VerbatimBytes t{};
    for (int c = 0x20; c < 0x80; c++) t.is[c] = c != '"' && c != '\\';
    return t;
}

constexpr VerbatimBytes kVerbatim = verbatim_bytes();

// The output buffer: room() hands out space at its end, wrote() takes it,
// flush() appends what was written to the string. Callers ask for at most
// kSize bytes at a time.
class Writer {
  public:
    static constexpr size_t kSize = 4096;

    explicit Writer(std::string &out) : out_(out) {}
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    char *room(size_t n) {
        if (kSize - used_ < n) flush();
        return buf_ + used_;
    }
    void wrote(size_t n) { used_ += n; }
    void put(char c) {
        *room(1) = c;
        used_++;
    }
    void put(const char *text, size_t n) {
        if (n > kSize - used_) {
            flush();
            if (n > kSize) {
                out_.append(text, n);
                return;
            }
        }
        std::memcpy(buf_ + used_, text, n);
        used_ += n;
    }
    template <size_t N>
    void put(const char (&literal)[N]) {
        put(literal, N - 1);
    }
    void flush() {
        out_.append(buf_, used_);
        used_ = 0;
    }

  private:
    std::string &out_;
    size_t used_ = 0;
    char buf_[kSize];
};

// Verbatim bytes are copied in spans of at most this many, each checked as
// it is copied.
constexpr size_t kSpan = 1024;
// Raw bytes are encoded in pieces of this many (a multiple of 3, so that
// only the last piece is padded): 1,024 characters each.
constexpr size_t kBase64Piece = 768;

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

// The escape of a byte below 0x20, the quote or the backslash.
void put_escape(Writer &w, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
    char letter = 0;
    switch (c) {
    case '"': letter = '"'; break;
    case '\\': letter = '\\'; break;
    case '\b': letter = 'b'; break;
    case '\f': letter = 'f'; break;
    case '\n': letter = 'n'; break;
    case '\r': letter = 'r'; break;
    case '\t': letter = 't'; break;
    default: break;
    }
    char *d = w.room(6);
    d[0] = '\\';
    if (letter) {
        d[1] = letter;
        w.wrote(2);
        return;
    }
    const char rest[] = {'u', '0', '0', hex[c >> 4], hex[c & 15]};
    std::memcpy(d + 1, rest, sizeof rest);
    w.wrote(6);
}

// A JSON string of len bytes of text; invalid UTF-8 becomes U+FFFD.
void put_string(Writer &w, const char *text, size_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *end = p + len;
    w.put('"');
    while (p < end) {
        size_t n = std::min(static_cast<size_t>(end - p), kSpan);
        char *d = w.room(n);
        size_t i = 0;
        while (i + 4 <= n &&
               kVerbatim.is[p[i]] & kVerbatim.is[p[i + 1]] & kVerbatim.is[p[i + 2]] & kVerbatim.is[p[i + 3]]) {
            std::memcpy(d + i, p + i, 4);
            i += 4;
        }
        while (i < n && kVerbatim.is[p[i]]) {
            d[i] = static_cast<char>(p[i]);
            i++;
        }
        w.wrote(i);
        p += i;
        if (i == n) continue;
        size_t seq = *p >= 0x80 ? utf8_sequence(p, static_cast<size_t>(end - p)) : 0;
        if (seq) {
            w.put(reinterpret_cast<const char *>(p), seq);
            p += seq;
        } else if (*p >= 0x80) {
            w.put("\xEF\xBF\xBD");
            p++;
        } else {
            put_escape(w, *p++);
        }
    }
    w.put('"');
}

// Writes the base64 text of len bytes at d, which has room for its
// (len + 2) / 3 * 4 characters; returns that length.
size_t base64_encode(char *d, const uint8_t *data, size_t len) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    char *p = d;
    size_t i = 0;
    for (; i + 2 < len; i += 3) {
        uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
        p[0] = alphabet[v >> 18];
        p[1] = alphabet[(v >> 12) & 63];
        p[2] = alphabet[(v >> 6) & 63];
        p[3] = alphabet[v & 63];
        p += 4;
    }
    if (i < len) {
        uint32_t v = uint32_t(data[i]) << 16 | (i + 1 < len ? uint32_t(data[i + 1]) << 8 : 0);
        p[0] = alphabet[v >> 18];
        p[1] = alphabet[(v >> 12) & 63];
        p[2] = i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
        p[3] = '=';
        p += 4;
    }
    return static_cast<size_t>(p - d);
}

void put_base64(Writer &w, const uint8_t *data, size_t len) {
    w.put('"');
    while (len) {
        size_t n = std::min(len, kBase64Piece);
        w.wrote(base64_encode(w.room((n + 2) / 3 * 4), data, n));
        data += n;
        len -= n;
    }
    w.put('"');
}

template <typename T>
void put_integer(Writer &w, T v) {
    constexpr size_t kDigits = 24;
    char *d = w.room(kDigits);
    w.wrote(static_cast<size_t>(std::to_chars(d, d + kDigits, v).ptr - d));
}

void put_value(Writer &w, blob_attr *a);

// libubox's accessors take non-const attributes.
size_t put_children(Writer &w, blob_attr *container, bool as_array) {
    w.put(as_array ? '[' : '{');
    size_t count = 0;
    size_t rem = blobmsg_data_len(container);
    blob_attr *pos;
    __blob_for_each_attr(pos, static_cast<blob_attr *>(blobmsg_data(container)), rem) {
        // A table member needs its name header, never taken from its
        // payload; an array element does not.
        bool valid = blobmsg_check_attr(pos, !as_array);
        if (!valid && !as_array) continue;
        if (count++) w.put(',');
        if (!valid) {
            w.put("null");
            continue;
        }
        if (!as_array) {
            const char *name = blobmsg_name(pos);
            put_string(w, name, std::strlen(name));
            w.put(':');
        }
        put_value(w, pos);
    }
    w.put(as_array ? ']' : '}');
    return count;
}

void put_value(Writer &w, blob_attr *a) {
    const void *data = blobmsg_data(a);
    size_t len = blobmsg_data_len(a);
    switch (blobmsg_type(a)) {
    case BLOBMSG_TYPE_ARRAY: put_children(w, a, true); return;
    case BLOBMSG_TYPE_TABLE: put_children(w, a, false); return;
    case BLOBMSG_TYPE_STRING: {
        const char *text = static_cast<const char *>(data);
        put_string(w, text, strnlen(text, len));
        return;
    }
    case BLOBMSG_TYPE_INT64: put_integer(w, static_cast<int64_t>(blobmsg_get_u64(a))); return;
    case BLOBMSG_TYPE_INT32: put_integer(w, static_cast<int32_t>(blobmsg_get_u32(a))); return;
    case BLOBMSG_TYPE_INT16: put_integer(w, static_cast<int16_t>(blobmsg_get_u16(a))); return;
    case BLOBMSG_TYPE_INT8:
        if (blobmsg_get_u8(a))
            w.put("true");
        else
            w.put("false");
        return;
    case BLOBMSG_TYPE_DOUBLE: {
        std::string number = nlohmann::json(blobmsg_get_double(a)).dump();
        w.put(number.data(), number.size());
        return;
    }
    default: put_base64(w, static_cast<const uint8_t *>(data), len);
    }
}

}  // namespace

std::string base64(const uint8_t *data, size_t len) {
    std::string out((len + 2) / 3 * 4, '\0');
    base64_encode(&out[0], data, len);
    return out;
}

size_t append_json(std::string &out, const blob_attr *root) {
    auto *r = const_cast<blob_attr *>(root);
    bool array = blob_id(r) == BLOBMSG_TYPE_ARRAY;
    Writer w(out);
    size_t count = put_children(w, r, array);
    w.flush();
    return array ? count : 1;
}

}  // namespace jx::host
