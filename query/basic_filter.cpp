// The basic filter: a condition with one placeholder per value of a filter
// list, from the caller's formats, and the binding of every value by its
// own type. Placeholders are numbered from 3 in both.
#include "jx_helpers.h"

extern "C" {
#include <libubox/blobmsg.h>
}

#include "jx_plugin.h"
#include "query/filter_value.h"

namespace {

constexpr int kFirstParam = 3;

}  // namespace

extern "C" {

char *prepare_query(struct blob_buf *holder, const char *first_format, const char *later_format, int32_t option_pos,
                    struct jx_option_block *options) {
    if (!holder || !holder->head) return nullptr;
    // Null: the formats take the placeholder number only.
    const char *not_word = nullptr;
    if (option_pos >= 0) {
        if (!options || static_cast<uint32_t>(option_pos) >= options->count) return nullptr;
        not_word = jx_boolean_option_set(&options->options[option_pos]) ? "NOT" : "";
    }

    sqlite3_str *text = sqlite3_str_new(nullptr);
    if (!text) return nullptr;
    int param = kFirstParam;
    jx::query::for_each_filter_child(holder->head, [&](blob_attr *, size_t) {
        const char *format = param == kFirstParam ? first_format : later_format;
        if (not_word)
            sqlite3_str_appendf(text, format, not_word, param);
        else
            sqlite3_str_appendf(text, format, param);
        ++param;
    });
    sqlite3_str_append(text, ")", 1);
    return sqlite3_str_finish(text);
}

void filters_to_query(struct blob_buf *holder, sqlite3_stmt *stmt) {
    if (!holder) return;
    int64_t param = kFirstParam;
    jx::query::for_each_filter_child(holder->head, [&](blob_attr *child, size_t avail) {
        jx::query::bind_filter_value(stmt, param, child, avail, blob_id(child));
        ++param;
    });
}

}  // extern "C"
