// The LIKE filter clause: its text with numbered placeholders, and the
// binding of a filter list's values of one type to those placeholders.
#include "jx_helpers.h"

#include "query/filter_value.h"

namespace {

// Indexed by the caller's operator index.
const char *const kOperators[] = {"OR", "AND"};
constexpr uint32_t kOperatorCount = sizeof(kOperators) / sizeof(kOperators[0]);

}  // namespace

extern "C" {

char *jx_prepare_query_ext(uint32_t count, uint32_t op_index, int invert, const char *column, uint32_t first) {
    const char *not_word = invert ? " NOT" : "";
    if (op_index >= kOperatorCount) return nullptr;
    const char *op = kOperators[op_index];
    if (count == 0) return nullptr;

    sqlite3_str *text = sqlite3_str_new(nullptr);
    if (!text) return nullptr;
    sqlite3_str_append(text, "(", 1);
    // Once SQLite is out of memory every append is a no-op: stop early.
    for (uint32_t k = 0; k < count && sqlite3_str_errcode(text) == SQLITE_OK; ++k) {
        if (k > 0) sqlite3_str_appendf(text, " %s", op);
        sqlite3_str_appendf(text, " %s%s LIKE ?%u", column, not_word, first + k);
    }
    sqlite3_str_append(text, ")", 1);
    return sqlite3_str_finish(text);
}

void jx_bind_query_ext(struct blob_attr *list, sqlite3_stmt *stmt, int32_t first, int wanted_type) {
    jx::query::bind_filter_list(list, stmt, first, wanted_type);
}

}  // extern "C"
