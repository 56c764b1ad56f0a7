// A filtered read's test of each row's name: a look-up in the memo of
// names already matched, which runs once per row examined. A name not
// kept goes to the filter's tests (name_match.cpp).
#include "name_match.h"

namespace {

// Four bytes at any address: a memcpy into a word goes through the stack
// on MIPS, an unaligned load does not.
struct [[gnu::packed]] unaligned_word {
    uint32_t value;
};

inline uint32_t word_at(const uint8_t *p) { return reinterpret_cast<const unaligned_word *>(p)->value; }

// The last step of a name's words takes the four bytes that end it, which
// may overlap the step before: a name of 9 bytes is 3 words, not 2 and a
// byte at a time.
inline uint32_t name_hash(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u ^ static_cast<uint32_t>(n);
    if (n < 4) {
        for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    } else {
        for (size_t i = 0; i + 4 < n; i += 4) h = (h ^ word_at(p + i)) * 16777619u;
        h = (h ^ word_at(p + n - 4)) * 16777619u;
    }
    return (h ^ (h >> 15)) | 1;
}

inline bool same_bytes(const uint8_t *a, const uint8_t *b, size_t n) {
    if (n < 4) {
        for (size_t i = 0; i < n; i++)
            if (a[i] != b[i]) return false;
        return true;
    }
    for (size_t i = 0; i + 4 < n; i += 4)
        if (word_at(a + i) != word_at(b + i)) return false;
    return word_at(a + n - 4) == word_at(b + n - 4);
}

inline memo_slot *slot_of(name_memo *memo, const name_key &key) {
    for (uint32_t i = key.hash % kMemoSlots;; i = (i + 1) % kMemoSlots) {
        memo_slot *s = &memo->slots[i];
        if (s->hash == 0 ||
            (s->hash == key.hash && s->len == key.len && same_bytes(memo->bytes + s->at, key.text, key.len)))
            return s;
    }
}

}  // namespace

// From the memo where the name is a text kept there; a NULL passes no LIKE
// test, plain or inverted. The filter's tests decide for a value of another
// type: how LIKE takes a number or a blob depends on how SQLite was built.
int opcua_name_answer(sqlite3_context *ctx, name_match *m, sqlite3_value *name) {
    int type = sqlite3_value_type(name);
    if (type != SQLITE_TEXT) return type == SQLITE_NULL ? 0 : opcua_name_miss(ctx, m, name, nullptr);
    // The text's bytes as they are in the row: sqlite3_value_text would copy
    // them to end them with a NUL, at every row. A text of none is "".
    const auto *text = static_cast<const uint8_t *>(sqlite3_value_blob(name));
    name_key key{text ? text : reinterpret_cast<const uint8_t *>(""), static_cast<size_t>(sqlite3_value_bytes(name)),
                 0};
    key.hash = name_hash(key.text, key.len);
    memo_slot *slot = slot_of(m->memo, key);
    if (slot->hash != 0) return slot->passes;
    return opcua_name_miss(ctx, m, name, &key);
}

memo_slot *opcua_memo_slot(name_memo *memo, const name_key &key) { return slot_of(memo, key); }

void opcua_read_passes(sqlite3_context *ctx, int, sqlite3_value **argv) {
    auto *m = static_cast<name_match *>(sqlite3_user_data(ctx));
    if (m->units >= m->budget) {
        m->stopped = true;
        sqlite3_result_int(ctx, 1);
        return;
    }
    m->units++;
    m->rows++;
    int answer = opcua_name_answer(ctx, m, argv[0]);
    if (answer >= 0) sqlite3_result_int(ctx, answer);
}
